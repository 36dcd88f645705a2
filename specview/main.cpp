// specview: the store in a web browser, read-only.
#include "specview/server.h"

int main(int argc, char** argv) { return specview::run(argc, argv); }
