// The one translation of a tool's progress into the client's
// "HINT percentDone" line and the writer status table's percent done.
#pragma once

class Job;
class WriterStatus;

class ProgressHint {
public:
    // How the figure is written: "12.500000" or "12". The job kinds keep
    // the form their clients have always seen.
    enum class Form { Fraction, Whole };

    // Sends "HINT percentDone <percent>" and, with an `entry`, stores the
    // whole percent in it.
    static void send(Job& job, double percent, Form form = Form::Fraction,
                     WriterStatus* entry = nullptr);
};
