/**
 * Reading and writing the JSON texts of tests (answers, request bodies, log
 * lines, configurations) with jsoncpp's standard reader and writer.
 * ParseJson fails the test, with the reader's message and the text, when the
 * text does not parse; ReadJson only says so (for servers and threads that
 * answer a broken text themselves). Pure functions.
 */
#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <initializer_list>
#include <memory>
#include <string>

namespace VantiroTests
{
  /** False, with value left null, when text is not one JSON document. */
  inline bool ReadJson(Json::Value& value, const std::string& text, std::string* errors = nullptr)
  {
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    value = Json::nullValue;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, errors))
    {
      value = Json::nullValue;
      return false;
    }
    return true;
  }

  inline Json::Value ParseJson(const std::string& text)
  {
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(ReadJson(value, text, &errors)) << errors << text;
    return value;
  }

  /** On one line, without indentation. */
  inline std::string WriteJson(const Json::Value& value)
  {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
  }

  inline Json::Value Strings(std::initializer_list<const char*> items)
  {
    Json::Value result(Json::arrayValue);
    for (const char* item : items)
    {
      result.append(item);
    }
    return result;
  }
}
