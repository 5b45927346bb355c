// lumo-directory: the directory of online LUMO groups, for a machine, a LAN or, with several
// processes on one PostgreSQL database, behind a load balancer.
//
//   GET PREFIX/lumo.asp                          the list: "myserverlist", the caller's address
//                                                as seen here, then one line per live group,
//                                                newest first, at most --list-cap of them
//                                                (gzip when asked; 304 for its current ETag)
//   GET PREFIX/lumoadd.asp?name=N&ip=A&port=P    registers group N hosted at A:P, or renews the
//                                                registration of A:P; answers "ok"
//   GET PREFIX/lumomove.asp?name=id&ip=A&port=P  removes the registration of A:P
//   GET PREFIX/health                            "ok" while the store answers (503 otherwise)
//   GET PREFIX/                                  a small page listing the groups, for browsers
//
// Every field of a list line is followed by one space; lines end in CR LF. Group names are GBK
// bytes, percent-encoded in the request, and are stored and served unchanged. A registration
// lives --ttl seconds; the hosting client repeats its add request to renew it.

#include "group_store.h"

#include "core/text/gbk.h"
#include "core/wire/wire.h"
#include "lumo_version.h"

#include "address_groups.h"
#include "http_server.h"
#include "list_publisher.h"
#include "rate_limiter.h"
#include "store_writer.h"

#include <chrono>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

using lumo::directory::AddRequest;
using lumo::directory::GroupStore;
using lumo::directory::HttpExchange;
using lumo::directory::HttpLimitsConfig;
using lumo::directory::HttpRequest;
using lumo::directory::HttpResponse;
using lumo::directory::HttpServer;
using lumo::directory::ListPublisher;
using lumo::directory::Millis;
using lumo::directory::RateLimiter;
using lumo::directory::StoreWriter;

// The longest group name LUMO's browser sends (it cuts a longer one on a character boundary).
constexpr std::size_t MaxNameBytes = 20;

struct Options {
    std::string listen = "127.0.0.1";
    int port = 8080;
    std::string prefix;
    std::string database = "lumo-directory.db";
    std::size_t maxGroups = 100000;
    std::size_t maxPerAddress = 4;
    std::size_t maxPerBlock = 64;
    std::size_t listCap = 4096;
    long ttlSeconds = 300;
    long rate = 10;
    long burst = 30;
    int threads = 4;
    HttpLimitsConfig http;
    bool anyAddress = false;
};

// A store location fit for a log: the password of a postgresql://user:password@host URI is
// left out.
std::string withoutPassword(const std::string& location)
{
    if (!lumo::directory::isPostgresLocation(location)) return location;
    const auto start = location.find("://") + 3;
    const auto at = location.find('@', start);
    const auto slash = location.find('/', start);
    if (at == std::string::npos || (slash != std::string::npos && slash < at)) return location;
    const auto colon = location.find(':', start);
    if (colon == std::string::npos || colon > at) return location;
    return location.substr(0, colon + 1) + "***" + location.substr(at);
}

Millis nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void printHelp()
{
    std::cout << "Usage: lumo-directory [OPTION]...\n"
                 "Serves the LUMO group directory over HTTP.\n\n"
                 "  --listen ADDRESS       address to listen on (default 127.0.0.1); :: listens\n"
                 "                         on every IPv6 and IPv4 address (also --address)\n"
                 "  --port N               TCP port (default 8080; 0 picks a free one)\n"
                 "  --prefix PATH          path in front of the pages, e.g. /lumo (default none)\n"
                 "  --db FILE|URI          SQLite file of the registrations (default\n"
                 "                         lumo-directory.db), or postgresql://... for a\n"
                 "                         PostgreSQL database several directories share\n"
                 "  --ttl SECONDS          a registration lives this long unless renewed by\n"
                 "                         the hosting client (default 300)\n"
                 "  --max-groups N         most live registrations at once (default 100000)\n"
                 "  --max-per-address N    most live registrations from one address (default 4)\n"
                 "  --max-per-network N    most live registrations from one IPv4 /24 or IPv6 /48\n"
                 "                         network (default 64)\n"
                 "  --list-cap N           most groups in one list reply, newest first (default 4096)\n"
                 "  --rate N               requests a second one address may make on average;\n"
                 "                         more are refused with 429 (default 10; 0: no limit)\n"
                 "  --burst N              requests one address may make at once (default 30)\n"
                 "  --threads N            threads for the store's work (default 4)\n"
                 "  --request-timeout SECONDS\n"
                 "                         time a client has for a whole request, from its\n"
                 "                         first byte to the last byte of the reply (default 10)\n"
                 "  --max-connections-per-address N\n"
                 "                         open connections one address may hold (default 16)\n"
                 "  --max-connections N    open connections in all (default 20000)\n"
                 "  --any-ip               accept registrations and removals for addresses other\n"
                 "                         than the caller's own (by default a caller may only\n"
                 "                         register or remove the address it connects from)\n"
                 "  --help                 show this help\n"
                 "  --version              show the version\n\n"
                 "Once listening it prints \"listening on http://ADDRESS:PORT\" on standard output.\n";
}

bool parseNumber(const std::string& text, long low, long high, long& value)
{
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    if (text.size() > 1 && text[0] == '0') return false;
    value = std::stol(text);
    return value >= low && value <= high;
}

// Returns 0 to run, otherwise the exit status (help and version exit with 0 through `done`).
int parseOptions(int argc, char** argv, Options& options, bool& done)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                std::cerr << "lumo-directory: " << arg << " needs a value\n";
                return false;
            }
            out = argv[++i];
            return true;
        };
        auto number = [&](long low, long high, long& out) {
            std::string text;
            if (!value(text)) return false;
            if (parseNumber(text, low, high, out)) return true;
            std::cerr << "lumo-directory: bad value " << text << " for " << arg << "\n";
            return false;
        };
        long count = 0;
        if (arg == "--help" || arg == "-h") {
            printHelp();
            done = true;
            return 0;
        } else if (arg == "--version") {
            std::cout << "lumo-directory " << LUMO_VERSION_TEXT << "\n";
            done = true;
            return 0;
        } else if (arg == "--listen" || arg == "--address") {
            if (!value(options.listen)) return 2;
        } else if (arg == "--port") {
            if (!number(0, 65535, count)) return 2;
            options.port = static_cast<int>(count);
        } else if (arg == "--prefix") {
            if (!value(options.prefix)) return 2;
            while (!options.prefix.empty() && options.prefix.back() == '/') options.prefix.pop_back();
            if (!options.prefix.empty() && options.prefix.front() != '/') options.prefix.insert(0, "/");
        } else if (arg == "--db") {
            if (!value(options.database)) return 2;
        } else if (arg == "--max-groups") {
            if (!number(1, 1000000, count)) return 2;
            options.maxGroups = static_cast<std::size_t>(count);
        } else if (arg == "--ttl") {
            if (!number(1, 86400 * 7, count)) return 2;
            options.ttlSeconds = count;
        } else if (arg == "--max-per-address") {
            if (!number(1, 1000000, count)) return 2;
            options.maxPerAddress = static_cast<std::size_t>(count);
        } else if (arg == "--max-per-network") {
            if (!number(1, 1000000, count)) return 2;
            options.maxPerBlock = static_cast<std::size_t>(count);
        } else if (arg == "--list-cap") {
            if (!number(1, 1000000, count)) return 2;
            options.listCap = static_cast<std::size_t>(count);
        } else if (arg == "--rate") {
            if (!number(0, 1000000, count)) return 2;
            options.rate = count;
        } else if (arg == "--burst") {
            if (!number(1, 1000000, count)) return 2;
            options.burst = count;
        } else if (arg == "--threads") {
            if (!number(1, 256, count)) return 2;
            options.threads = static_cast<int>(count);
        } else if (arg == "--request-timeout") {
            if (!number(1, 3600, count)) return 2;
            options.http.requestTimeoutMs = static_cast<int>(count * 1000);
        } else if (arg == "--max-connections-per-address") {
            if (!number(1, 1000000, count)) return 2;
            options.http.maxConnectionsPerAddress = static_cast<std::size_t>(count);
        } else if (arg == "--max-connections") {
            if (!number(1, 1000000, count)) return 2;
            options.http.maxConnections = static_cast<std::size_t>(count);
        } else if (arg == "--any-ip") {
            options.anyAddress = true;
        } else {
            std::cerr << "lumo-directory: unknown option " << arg << " (see --help)\n";
            return 2;
        }
    }
    return 0;
}

bool isDottedAddress(const std::string& text)
{
    const auto address = lumo::parseDottedAddress(text);
    return address && lumo::dottedAddress(*address) == text;
}

// What is wrong with a group name, or nothing. A name is what LUMO's browser sends and can
// show: 1 to 20 bytes of GBK text. A space or a line break would split the list line it is
// served in and shift or forge fields; bytes that are no GBK text would show as replacement
// characters; an empty name would be listed as a group without one.
std::string nameProblem(const std::string& name)
{
    if (name.empty()) return "name is empty";
    if (name.size() > MaxNameBytes) return "name is longer than " + std::to_string(MaxNameBytes) + " bytes";
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return "name holds a space or a control character";
    }
    if (lumo::gbkToUtf8(name).find("\xEF\xBF\xBD") != std::string::npos) return "name is not GBK text";
    return {};
}

void fail(HttpResponse& response, int status, const std::string& reason)
{
    response.text(status, "error: " + reason + "\r\n");
}

// Reads and checks ip and port of a registration request; false after replying with the error.
bool readEndpoint(const HttpRequest& request, HttpResponse& response, const Options& options, std::string& ip,
                  int& port)
{
    for (const char* key : {"ip", "port"}) {
        if (!request.has(key)) {
            fail(response, 400, std::string("missing parameter ") + key);
            return false;
        }
    }
    ip = request.param("ip");
    long number = 0;
    if (!isDottedAddress(ip)) {
        fail(response, 400, "ip is not a dotted IPv4 address");
        return false;
    }
    if (!parseNumber(request.param("port"), 1, 65535, number)) {
        fail(response, 400, "port is not a number from 1 to 65535");
        return false;
    }
    port = static_cast<int>(number);
    if (!options.anyAddress && ip != request.peer) {
        fail(response, 403, "ip is not the address this request comes from");
        return false;
    }
    return true;
}

std::string htmlEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// What the handlers share: the store and its writer, the rendered list and the rate limits.
struct Directory {
    Directory(GroupStore& groupStore, const Options& settings)
        : store(groupStore), options(settings), list(groupStore, settings.listCap), writer(groupStore, settings.threads),
          limiter(static_cast<double>(settings.rate), static_cast<double>(settings.burst))
    {
    }
    GroupStore& store;
    const Options& options;
    ListPublisher list;
    StoreWriter writer;
    RateLimiter limiter;
};

std::string addRefusal(GroupStore::AddResult result, const Options& options, const std::string& peer, int& status)
{
    status = 403;
    switch (result) {
    case GroupStore::AddResult::SourceFull:
        return "your address already has " + std::to_string(options.maxPerAddress) + " groups registered";
    case GroupStore::AddResult::BlockFull:
        return "your network (" + lumo::directory::addressBlock(peer) + ") already has " +
               std::to_string(options.maxPerBlock) + " groups registered";
    case GroupStore::AddResult::Full: status = 503; return "the directory is full";
    default: status = 500; return "the store failed";
    }
}

void serve(HttpServer& server, Directory& directory)
{
    const Options& options = directory.options;
    GroupStore& store = directory.store;
    const std::string prefix = options.prefix;

    // Before any page: the caller's rate. The health page is for the service manager and the
    // load balancer, which may ask often.
    server.gate([&directory, prefix](const HttpRequest& request, HttpResponse& response) {
        if (request.path == prefix + "/health" || request.path == "/health") return false;
        std::int64_t retryAfter = 0;
        if (!directory.limiter.allow(lumo::directory::addressGroup(request.peer), nowMs(), retryAfter)) {
            const std::string seconds = std::to_string((retryAfter + 999) / 1000);
            response.headers.emplace_back("Retry-After", seconds);
            fail(response, 429, "too many requests from your address; try again in " + seconds + " s");
            return true;
        }
        return false;
    });

    // The list comes from the current rendering; a caller whose own write it lacks waits for
    // the next one.
    server.route(prefix + "/lumo.asp", [&directory](HttpExchange& exchange) {
        const HttpRequest& request = exchange.request();
        lumo::directory::ListRequest wanted{request.peer, request.acceptEncoding, request.ifNoneMatch};
        const std::string writer = lumo::directory::addressGroup(request.peer);
        if (!directory.list.lacksWriteOf(writer))
            return lumo::directory::fillListReply(*directory.list.current(), wanted, exchange.response());
        directory.list.whenCarries(writer, [&list = directory.list, wanted, later = exchange.defer()] {
            HttpResponse response;
            lumo::directory::fillListReply(*list.current(), wanted, response);
            later->finish(std::move(response));
        });
    });

    server.route(prefix + "/lumoadd.asp", [&directory, &options](HttpExchange& exchange) {
        const HttpRequest& request = exchange.request();
        HttpResponse& response = exchange.response();
        if (!request.has("name")) return fail(response, 400, "missing parameter name");
        AddRequest add;
        add.name = request.param("name");
        if (const std::string problem = nameProblem(add.name); !problem.empty()) return fail(response, 400, problem);
        if (!readEndpoint(request, response, options, add.ip, add.port)) return;
        add.source = lumo::directory::addressGroup(request.peer);
        add.block = lumo::directory::addressBlock(request.peer);
        add.now = nowMs();
        add.ttl = options.ttlSeconds * 1000;
        add.maxGroups = options.maxGroups;
        add.maxPerSource = options.maxPerAddress;
        add.maxPerBlock = options.maxPerBlock;
        const std::string writer = add.source, peer = request.peer, endpoint = add.ip + ':' + std::to_string(add.port);
        auto later = exchange.defer();
        directory.writer.add(std::move(add), [&directory, &options, later, writer, peer, endpoint](GroupStore::AddResult result) {
            HttpResponse done;
            switch (result) {
            case GroupStore::AddResult::Added:
            case GroupStore::AddResult::Renamed:
                directory.list.written(writer);
                std::cout << (result == GroupStore::AddResult::Added ? "registered " : "renamed ") << endpoint << '\n';
                done.text(200, "ok");
                break;
            case GroupStore::AddResult::Renewed:
                // The list is unchanged: renewals, the bulk of all adds, render nothing anew.
                done.text(200, "ok");
                break;
            default: {
                int status = 500;
                const std::string why = addRefusal(result, options, peer, status);
                fail(done, status, why);
            }
            }
            later->finish(std::move(done));
        });
    });

    server.route(prefix + "/lumomove.asp", [&directory, &store, &options](HttpExchange& exchange) {
        const HttpRequest& request = exchange.request();
        std::string ip;
        int port = 0;
        if (!readEndpoint(request, exchange.response(), options, ip, port)) return;
        auto later = exchange.defer();
        directory.writer.run([&directory, &store, later, ip, port, writer = lumo::directory::addressGroup(request.peer)] {
            HttpResponse done;
            if (!store.remove(ip, port, nowMs())) {
                fail(done, 404, "no group is registered at that address");
            } else {
                directory.list.written(writer);
                std::cout << "removed " << ip << ':' << port << '\n';
                done.text(200, "ok");
            }
            later->finish(std::move(done));
        });
    });

    auto health = [&directory, &store](HttpExchange& exchange) {
        auto later = exchange.defer();
        directory.writer.run([&store, later] {
            HttpResponse done;
            if (store.healthy()) done.text(200, "ok\r\n");
            else fail(done, 503, "the store does not answer");
            later->finish(std::move(done));
        });
    };
    server.route(prefix + "/health", health);
    if (!prefix.empty()) server.route("/health", health);

    auto index = [&directory, &store, &options](HttpExchange& exchange) {
        auto later = exchange.defer();
        directory.writer.run([&store, &options, later] {
            std::string page =
                "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>LUMO</title></head><body>"
                "<h1>LUMO</h1><table><tr><th>ID</th><th>群名</th><th>地址</th><th>端口</th></tr>";
            for (const auto& group : store.list(nowMs(), options.listCap)) {
                page += "<tr><td>" + std::to_string(group.id) + "</td><td>" +
                        htmlEscape(lumo::gbkToUtf8(group.name)) + "</td><td>" + group.ip + "</td><td>" +
                        std::to_string(group.port) + "</td></tr>";
            }
            page += "</table></body></html>";
            HttpResponse done;
            done.text(200, page, "text/html; charset=utf-8");
            later->finish(std::move(done));
        });
    };
    server.route(prefix + "/", index);
    if (!prefix.empty()) server.route(prefix, index);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    bool done = false;
    if (const int status = parseOptions(argc, argv, options, done); status != 0 || done) return status;

    if (options.ttlSeconds < 150) {
        std::cerr << "lumo-directory: warning: LUMO renews its registration every 100 s; with --ttl "
                  << options.ttlSeconds << " its groups drop out between renewals\n";
    }
    std::string error;
    const auto store = lumo::directory::openGroupStore(options.database, error);
    if (!store) {
        std::cerr << "lumo-directory: cannot open " << withoutPassword(options.database) << ": " << error << "\n";
        return 1;
    }

    // INT and TERM stop the server cleanly: a thread waits for them, every other thread blocks them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Every connection is a descriptor: take what the system allows, and keep the connections
    // (with those waiting for their refusal) below it, so that accepting never fails for want
    // of descriptors.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur > 256)
            options.http.maxConnections = std::min<std::size_t>(options.http.maxConnections, files.rlim_cur - 192);
    }

    Directory directory(*store, options);
    HttpServer server(options.http);
    serve(server, directory);
    directory.list.refresh(nowMs());
    const int port = server.bind(options.listen, options.port, error);
    if (port < 0) {
        std::cerr << "lumo-directory: cannot listen on " << options.listen << ':' << options.port << ": " << error
                  << "\n";
        return 1;
    }
    if (!server.start(error)) {
        std::cerr << "lumo-directory: " << error << "\n";
        return 1;
    }
    directory.list.start(nowMs, [&store] { store->purge(nowMs()); });

    const bool v6 = options.listen.find(':') != std::string::npos;
    std::cout << "listening on http://" << (v6 ? "[" : "") << options.listen << (v6 ? "]" : "") << ':' << port
              << options.prefix << std::endl;
    int signal = 0;
    sigwait(&stopSignals, &signal);

    // Requests already taken are answered: the store's work finishes, whoever waits for the
    // list gets it, then the connections end.
    server.quiesce();
    directory.writer.stop();
    directory.list.stop();
    server.stop();
    std::cout << std::flush;
    if (server.timedOutConnections() || server.droppedConnections()) {
        std::cerr << "lumo-directory: " << server.timedOutConnections() << " connections cut off at their deadline, "
                  << server.droppedConnections() << " closed unanswered past the connection limits\n";
    }
    return 0;
}
