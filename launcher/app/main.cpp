// velmar_launcher: the desktop launcher.
#include "launcher/app/run.hpp"

int main(int argc, char** argv) { return velmar::app::run(argc, argv); }
