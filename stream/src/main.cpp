#include "helper_main.hpp"
#include "named_thread.hpp"

int main(int argc, char** argv) {
  // Helper threads may still be inside a read or a wait: end without tearing anything down.
  orvel::stream::exit_process(orvel::stream::helper_main(argc, argv));
}
