/*
 * Checks parseXML by flattening its events into strings: "<name" for a start, quoted text, "/name"
 * for an end. The tests compare that list for a good document and the returned flag for refused
 * ones.
 */
#include "Platform/Web/XMLReader.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Platform::Web {
namespace {

std::vector<std::string> events(std::string_view doc, bool* ok) {
    std::vector<std::string> out;
    XMLEvents e;
    e.start = [&](std::string_view n) { out.push_back("<" + std::string(n)); };
    e.characters = [&](std::string_view t) {
        // Joins split text so the result doesn't depend on how expat cuts it: "&" goes in before
        // the closing quote of "1 ". No entry is empty, so back()[0] is valid.
        if (!out.empty() && out.back()[0] == '"') out.back().insert(out.back().size() - 1, t);
        else out.push_back("\"" + std::string(t) + "\"");
    };
    e.end = [&](std::string_view n) { out.push_back("/" + std::string(n)); };
    *ok = parseXML(doc, e);
    return out;
}

TEST(XMLReader, NamesAsWrittenAndText) {
    bool ok = false;
    const auto got = events(R"(<?xml version="1.0"?><s:Envelope xmlns:s="x"><u:A>1 &amp; 2</u:A></s:Envelope>)", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, (std::vector<std::string>{"<s:Envelope", "<u:A", "\"1 & 2\"", "/u:A", "/s:Envelope"}));
}

TEST(XMLReader, RefusesDoctypesExternalEntitiesAndMalformedDocuments) {
    bool ok = true;
    // The entity is never expanded, because the parse stops at the declaration.
    events("<!DOCTYPE r [<!ENTITY a \"aaaa\">]><r>&a;</r>", &ok);
    EXPECT_FALSE(ok) << "a document type declaration";
    events("<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>", &ok);
    EXPECT_FALSE(ok);
    events("<r><a></r>", &ok);
    EXPECT_FALSE(ok) << "malformed";
    events("<r>\xff</r>", &ok);
    EXPECT_FALSE(ok) << "not UTF-8";
    // A plain document sets ok back to true after the failures.
    events("<r/>", &ok);
    EXPECT_TRUE(ok);
}

} // namespace
} // namespace Platform::Web
