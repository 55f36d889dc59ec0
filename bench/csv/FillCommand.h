#pragma once
// tavrin-csv fill … and tavrin-csv FILE fill …: see FillCommand.cpp.

// Runs the fill command for the whole command line (argv[1] or argv[2] is
// "fill") and returns the exit status.
int fillCommand(int argc, char** argv);
