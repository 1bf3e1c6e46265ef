// tornelctl: find, inspect, configure, watch and update Tornel drives through a Kestrix
// adapter, with the qorvex library's public interface.

#include "ctl/tool.hpp"

int main(int argc, char* argv[]) { return tornelctl::runTool(argc, argv); }
