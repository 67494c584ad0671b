// Entry point of the one executable: the daemon, or the password tools when
// started as Dvlpasswd or Dvluseradd.
#pragma once

int dravnelMain(int argc, char** argv);
