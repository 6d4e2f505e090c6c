/**
 * The command line of a benchmark program: the arguments "--vantiro-...=VALUE"
 * that the program itself reads are taken out of argv, and Google Benchmark
 * gets the rest; a program that measures on its own takes only
 * "--vantiro-table=FILE".
 */
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace VantiroBenchmarks
{
  /** Fills each string whose prefix (e.g. "--vantiro-mode=") an argument starts with, then
   *  initialises Google Benchmark; false when an argument is known to neither. */
  inline bool InitializeBenchmarks(int& argc, char** argv,
                                   const std::vector<std::pair<const char*, std::string*>>& ownOptions)
  {
    int kept = 1;
    for (int i = 1; i < argc; i++)
    {
      bool own = false;
      for (const std::pair<const char*, std::string*>& option : ownOptions)
      {
        const size_t length = std::strlen(option.first);
        if (std::strncmp(argv[i], option.first, length) == 0)
        {
          *option.second = argv[i] + length;
          own = true;
          break;
        }
      }

      if (!own)
      {
        argv[kept++] = argv[i];
      }
    }
    argc = kept;

    benchmark::Initialize(&argc, argv);
    return !benchmark::ReportUnrecognizedArguments(argc, argv);
  }


  /** Reads "--vantiro-table=FILE" into tableFile; prints the usage of program and returns false on any
   *  other argument. */
  inline bool ReadTableArgument(std::string& tableFile, int argc, char** argv, const char* program)
  {
    for (int i = 1; i < argc; i++)
    {
      const std::string arg = argv[i];
      if (arg.compare(0, 16, "--vantiro-table=") == 0)
      {
        tableFile = arg.substr(16);
      }
      else
      {
        std::cerr << "usage: " << program << " [--vantiro-table=FILE]" << std::endl;
        return false;
      }
    }
    return true;
  }
}
