/**
 * Reading the JSON texts that tests receive (answers, request bodies) with
 * jsoncpp's standard reader. A text that does not parse fails the test, with
 * the reader's message and the text. Pure function.
 */
#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>

namespace VantiroTests
{
  inline Json::Value ParseJson(const std::string& text)
  {
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << text;
    return value;
  }
}
