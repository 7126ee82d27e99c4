// Stands in for a new version of the runner: writes its process id and ORVEL_UPDATED_FROM into
// "started.txt" in its working folder, then exits.

#include <unistd.h>

#include <cstdlib>
#include <fstream>

int main() {
  const char* from = std::getenv("ORVEL_UPDATED_FROM");
  std::ofstream out("started.txt.tmp");
  out << ::getpid() << ' ' << (from ? from : "-") << '\n';
  out.close();
  return std::rename("started.txt.tmp", "started.txt") == 0 ? 0 : 1;
}
