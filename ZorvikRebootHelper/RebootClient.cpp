#include "ZorvikRebootHelper/RebootClient.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Helpers/HelperSocket.h"
#include "Platform/Helpers/Secret.h"

#include <unistd.h>

namespace ZorvikRebootHelper {

namespace Helpers = Platform::Helpers;

std::optional<RebootClient> RebootClient::connect(const std::filesystem::path& socket, std::string* why) {
    const int fd = Helpers::connectToHelper(socket, why);
    if (fd < 0) return std::nullopt;
    return RebootClient(fd);
}

RebootClient::~RebootClient() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> RebootClient::word(const std::string& request, std::chrono::milliseconds timeout) {
    auto line = Helpers::exchangeLine(fd_, request, timeout, maximumLine);
    if (!line) return std::nullopt;
    return replyWord(*line);
}

std::optional<std::string> RebootClient::status(std::chrono::milliseconds timeout) {
    return word("{\"method\":\"status\"}", timeout);
}

std::optional<std::string> RebootClient::configure(bool enable, std::chrono::milliseconds timeout) {
    return word(std::string("{\"method\":\"configure\",\"enable\":") + (enable ? "true" : "false") + "}", timeout);
}

std::optional<std::string> RebootClient::submit(std::string_view document, std::chrono::milliseconds timeout) {
    Helpers::SecretBytes encoded;
    encoded.reserve((document.size() + 2) / 3 * 4);
    Helpers::base64Append(encoded, document);
    std::string request;
    request.reserve(encoded.size() + 40);
    request.append("{\"method\":\"submit\",\"document\":\"").append(encoded.data(), encoded.size()).append("\"}");
    auto reply = word(request, timeout);
    Helpers::wipe(request);
    return reply;
}

std::optional<std::string> RebootClient::take(std::chrono::milliseconds timeout) {
    auto line = Helpers::exchangeLine(fd_, "{\"method\":\"take\"}", timeout, maximumLine);
    if (!line) return std::nullopt;
    auto out = takenDocument(*line);
    Helpers::wipe(*line);
    return out;
}

std::optional<std::string> replyWord(std::string_view line) {
    auto members = Helpers::parseFlatObject(line);
    if (!members || !members->count("reply") || !members->at("reply").isString) return std::nullopt;
    return std::string(Helpers::view(members->at("reply").text));
}

std::optional<std::string> takenDocument(std::string_view line) {
    std::optional<std::string> out;
    if (auto members = Helpers::parseFlatObject(line)) {
        if (members->empty()) {
            out = std::string();
        } else if (auto d = members->find("document"); d != members->end() && d->second.isString) {
            if (auto bytes = Helpers::base64Decode(Helpers::view(d->second.text))) {
                std::string document;
                document.reserve(bytes->size());
                document.assign(bytes->data(), bytes->size());
                out = std::move(document);
            }
        }
    }
    return out;
}

} // namespace ZorvikRebootHelper
