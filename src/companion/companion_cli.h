// The `zelk` program's command line: one subcommand per job, each with --help. Exit statuses:
// 0 done, 1 a problem explained in one line on standard error, 2 a wrong command line.
#pragma once

namespace zelk::companion::CompanionCLI {

// Runs the program; returns the exit status.
int main(int argc, char** argv);

}  // namespace zelk::companion::CompanionCLI
