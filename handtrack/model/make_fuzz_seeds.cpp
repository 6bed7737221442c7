// Writes the small sample models into a folder, as seeds for the fuzzer.

#include <fstream>
#include <iostream>
#include <string>

#include "handtrack/model/testing/test_models.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_fuzz_seeds FOLDER\n";
    return 2;
  }
  const auto models = handtrack::testing::sample_models();
  for (std::size_t i = 0; i < models.size(); ++i) {
    const std::string path = std::string(argv[1]) + "/sample_" + std::to_string(i) + ".tflite";
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(models[i].data()),
               static_cast<std::streamsize>(models[i].size()));
    if (!file) {
      std::cerr << "cannot write " << path << "\n";
      return 1;
    }
  }
  return 0;
}
