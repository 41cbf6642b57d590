// Rooms client round trips over real TLS on loopback: one rooms request
// (a fresh connection each, as the client makes them) and one signal-socket
// text frame echoed by the fixture's web-socket side.
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Platform/Web/HTTPSServer.h"
#include "Platform/Web/WebSocket.h"
#include "testing/RoomsFixture.h"
#include "testing/TestCA.h"

#include <benchmark/benchmark.h>

namespace {

using namespace Kaldrevian;

const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kToken(64, 'b');

void BM_RoomRequestRoundTrip(benchmark::State& state) {
    Testing::RoomsFixture rooms;
    SavedConnection::Services s;
    s.client = std::make_shared<Platform::Web::HTTPSClient>(rooms.trust());
    auto conn = std::make_shared<SavedConnection>(true, false, std::nullopt, std::move(s));
    SavedRoute route{validatedServerURL(rooms.serverURL()), kID, kToken, std::string(64, 'c'), std::nullopt, "Mac", true};
    rooms.addRoom(kID, {kToken, std::string(64, 'c'), {}, {}});
    for (auto _ : state) {
        auto reply = Platform::runBlocking(conn->roomRequest(route, "/rooms/" + kID + "/presence", "GET", std::nullopt, 35));
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_RoomRequestRoundTrip)->Unit(benchmark::kMillisecond);

void BM_SignalSocketEcho(benchmark::State& state) {
    using namespace Platform::Web;
    Testing::TestCA ca;
    auto leaf = ca.issue({"127.0.0.1"});
    HTTPSServer::WebSocketHandlers handlers;
    handlers.accept = [](const HTTPSServer::ServerRequest&) { return 101; };
    handlers.text = [](const std::shared_ptr<HTTPSServer::Socket>& s, const std::string& t) { s->sendText(t); };
    HTTPSServer server(leaf.certificatePEM, leaf.keyPEM, [](const auto&) { return HTTPSServer::ServerResponse{}; },
                       handlers);
    WebSocketRequest request;
    request.url = *URL::parse("wss://127.0.0.1:" + std::to_string(server.port()) + "/rooms/" + kID + "/signal?after=0");
    auto socket = WebSocket::connect(request, TLSTrust::customCA(ca.certificatePEM()));
    const std::string frame = "{\"cursor\":1,\"packet\":\"ZSM1:" + std::string(size_t(state.range(0)), 'x') + "\"}";
    auto echo = [](std::shared_ptr<WebSocket> socket, std::string frame) -> Platform::Task<size_t> {
        auto sending = socket->send(frame);
        co_await std::move(sending);
        auto receiving = socket->receive();
        auto m = co_await std::move(receiving);
        co_return m.data.size();
    };
    for (auto _ : state) benchmark::DoNotOptimize(Platform::runBlocking(echo(socket, frame)));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame.size()) * 2);
    socket->cancel();
    server.stop();
}
BENCHMARK(BM_SignalSocketEcho)->Arg(1'000)->Arg(600'000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
