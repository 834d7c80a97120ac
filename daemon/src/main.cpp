#include "kestrella_daemon/main.hpp"

int main(int argc, char** argv) { return kestrella_daemon::main(argc, argv); }
