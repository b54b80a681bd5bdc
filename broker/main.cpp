// The broker: runs approved profiles in the proxy core for the controlling
// application, which it reaches over a loopback control channel.
#include "entry.h"

int main(int argc, char** argv) { return broker::entry(argc, argv); }
