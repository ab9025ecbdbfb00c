// The floor of reading a schedule: a plain loop that reads a file line by line
// and counts the lines and their characters, as any program that reads a text file
// must at least do.
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: line_floor FILE\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "line_floor: cannot open " << argv[1] << "\n";
    return 1;
  }
  std::string line;
  std::size_t lines = 0, chars = 0;
  while (std::getline(in, line)) {
    ++lines;
    chars += line.size();
  }
  std::cout << lines << " lines, " << chars << " characters\n";
  return 0;
}
