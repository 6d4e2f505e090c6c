/**
 * A fresh directory under the system's temporary directory, removed with
 * everything in it when the object goes out of scope. For one test.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace VantiroTests
{
  class TemporaryDirectory
  {
  private:
    std::string path_;

  public:
    TemporaryDirectory()
    {
      std::string pattern = (std::filesystem::temp_directory_path() / "vantiro-test.XXXXXX").string();
      if (mkdtemp(&pattern[0]) == nullptr)
      {
        throw std::runtime_error("cannot create a temporary directory");
      }
      path_ = pattern;
    }

    ~TemporaryDirectory()
    {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }

    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& GetPath() const { return path_; }

    std::string GetFile(const std::string& name) const { return path_ + "/" + name; }

    /** The whole content of a file ("" when it does not exist). */
    static std::string ReadFile(const std::string& path)
    {
      std::ifstream file(path, std::ios::binary);
      std::ostringstream content;
      content << file.rdbuf();
      return content.str();
    }

    /** The lines of a file, without their line ends. */
    static std::vector<std::string> ReadLines(const std::string& path)
    {
      std::vector<std::string> lines;
      std::ifstream file(path, std::ios::binary);
      std::string line;
      while (std::getline(file, line))
      {
        lines.push_back(line);
      }
      return lines;
    }
  };
}
