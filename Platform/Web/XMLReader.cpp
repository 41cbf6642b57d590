/*
 * Wraps one synchronous expat parse: parseXML hands the whole document over in a single call, and
 * the C callbacks get a Reader back through expat's user data pointer and pass names and text on
 * to the caller's functions. A callback the caller left empty is skipped.
 */
#include "Platform/Web/XMLReader.h"
#include <expat.h>
#include <limits>
#include <memory>

namespace Platform::Web {

namespace {
struct Reader {
    XML_Parser parser;
    const XMLEvents& events;
    bool refused = false;
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
    auto* r = static_cast<Reader*>(data);
    if (r->events.start) r->events.start(name);
}
void XMLCALL onEnd(void* data, const XML_Char* name) {
    auto* r = static_cast<Reader*>(data);
    if (r->events.end) r->events.end(name);
}
void XMLCALL onText(void* data, const XML_Char* text, int length) {
    auto* r = static_cast<Reader*>(data);
    // The text has a length and no terminator, and one run can come in pieces: "1 &amp; 2" arrives
    // as "1 ", "&" and " 2".
    if (r->events.characters) r->events.characters(std::string_view(text, std::size_t(length)));
}
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* r = static_cast<Reader*>(data);
    r->refused = true;
    XML_StopParser(r->parser, XML_FALSE);
}
int XMLCALL onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    return XML_STATUS_ERROR;
}
} // namespace

bool parseXML(std::string_view document, const XMLEvents& events) {
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"), XML_ParserFree);
    if (!parser) return false;
    Reader reader{parser.get(), events};
    XML_SetUserData(parser.get(), &reader);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onText);
    XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
    XML_SetExternalEntityRefHandler(parser.get(), onExternalEntity);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    // XML_Parse takes an int length, so a longer document is refused before the cast could cut it.
    if (document.size() > std::size_t(std::numeric_limits<int>::max())) return false;
    // XML_TRUE marks the input as complete, which makes an unclosed element an error. Events sent
    // before an error have already reached the caller.
    const auto status = XML_Parse(parser.get(), document.data(), int(document.size()), XML_TRUE);
    return status == XML_STATUS_OK && !reader.refused;
}

} // namespace Platform::Web
