// Entry point of the one executable: the daemon, or the password tools when
// started as Dvlpasswd, Dvluseradd or Dvluserdel.
#pragma once

int dravnelMain(int argc, char** argv);
