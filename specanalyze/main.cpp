// specanalyze: whole spectra analysed in one command, their nuclides named.
#include "specanalyze/run.h"

int main(int argc, char** argv) { return specanalyze::run(argc, argv); }
