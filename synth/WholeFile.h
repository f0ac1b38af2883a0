// Whole-file reads and writes of the generator and of the tests.
#pragma once

#include <string>

// The bytes of the file, empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);
