// specfit: background and peak fit in a window of one spectrum of the current experiment.
#include "specfit/routines.h"

int main(int argc, char** argv) { return specfit::run(argc, argv); }
