/*
 * Sets up and tears down the file channel of one viewer session. A new session key starts a
 * preparation that picks the folders, waits until nobody else works in the files folder, restores
 * a checkpoint and then wires engine, pump and session together. Tear-down swaps the generation,
 * closes the old engine in the background and publishes a closing task that the next preparation
 * of that folder waits for. Two process-wide registries keyed by folder path order this between
 * instances, and callbacks carry the generation they were made for, so that late ones can be told
 * apart.
 */
#include "WindowsRemoteClient/Settings/WindowsFileTransfer.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Files/FileChannelPump.h"
#include "Kaldrevian/Files/FileTransferEngine.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/SecureFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace WindowsRemoteClient {

namespace fs = std::filesystem;
using Kaldrevian::FileChannelPump;
using Kaldrevian::FileSafetyError;
using Kaldrevian::FileTransferEngine;
using Kaldrevian::SafeFileStore;
using Platform::Bytes;
using Platform::ByteView;
using Platform::UUID;

namespace {

Platform::Log& windowsFileTransferLog() {
    static Platform::Log l("com.telvorani.kaldrevian.windows", "FileTransfer");
    return l;
}

// Shared by every instance, main actor only. A closing task per files folder
// orders a tear-down before the next preparation of that folder; the live
// owner of a folder is asked to close before another instance opens it.
std::map<std::string, std::pair<UUID, std::shared_ptr<WindowsTransferClosing>>>& closings() {
    static std::map<std::string, std::pair<UUID, std::shared_ptr<WindowsTransferClosing>>> registry;
    return registry;
}
// The raw pointer serves as identity beside the weak one, because a weak pointer can no longer be
// locked while its object is being destroyed.
std::map<std::string, std::pair<const WindowsFileTransfer*, std::weak_ptr<WindowsFileTransfer>>>& liveOwners() {
    static std::map<std::string, std::pair<const WindowsFileTransfer*, std::weak_ptr<WindowsFileTransfer>>> registry;
    return registry;
}

// Erases the entry only while it still names this owner; another instance may have registered the
// same folder since.
void dropLiveOwner(const std::optional<fs::path>& root, const WindowsFileTransfer* owner) {
    if (!root) return;
    auto& live = liveOwners();
    auto it = live.find(root->string());
    if (it != live.end() && it->second.first == owner) live.erase(it);
}

// Real keys are hexadecimal digests or UUID texts; nothing else may name a folder.
bool isStorageKey(const std::string& key) {
    // 64 characters fit a SHA-256 digest in hexadecimal (32 bytes, two digits each); a UUID text
    // takes 36. With no dot or slash allowed, a key cannot step out of its base folder.
    if (key.empty() || key.size() > 64) return false;
    for (char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
    return true;
}

// Every missing folder on the way is made 0700; the last must be a real folder.
void makeFolders(const fs::path& folder) {
    fs::path at;
    // For /a/b the loop tries /, /a and /a/b in turn. EEXIST also covers a plain file or a link,
    // which is why the last part is checked again with lstat.
    for (const auto& part : folder) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
            throw Platform::Files::FileError("mkdir " + at.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw FileSafetyError::unsafeFile();
}

// O_NOFOLLOW guards the last path component only. Returns -1 on failure; otherwise the caller owns
// the descriptor.
int openFolder(const fs::path& folder) { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// XDG_DOCUMENTS_DIR of user-dirs.dirs, else ~/Documents.
fs::path documentsFolder() {
    const char* homeText = std::getenv("HOME");
    const fs::path home = homeText && *homeText ? fs::path(homeText) : fs::path("/");
    std::ifstream in(Platform::Files::configHome() / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        auto start = line.find_first_not_of(" \t");
        // 18 is the length of XDG_DOCUMENTS_DIR= with its equals sign. Commented lines fail the
        // comparison because they begin with #.
        if (start == std::string::npos || line.compare(start, 18, "XDG_DOCUMENTS_DIR=") != 0) continue;
        std::string value = line.substr(start + 18);
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        // "$HOME/Papers" becomes home/Papers and an absolute path is taken as it is. Any other
        // value is passed over and the search goes on.
        if (value.rfind("$HOME/", 0) == 0) return home / value.substr(6);
        if (!value.empty() && value.front() == '/') return value;
    }
    return home / "Documents";
}

} // namespace

// With no closing, or a finished one, the callback runs inside this call, so callers must be ready
// for it before the call returns.
void WindowsTransferClosing::after(const std::shared_ptr<WindowsTransferClosing>& closing, std::function<void()> then) {
    if (!closing || closing->finished_) return then();
    closing->waiters_.push_back(std::move(then));
}

void WindowsTransferClosing::finish() {
    if (finished_) return;
    // Set before the waiters run, so that a waiter calling after() again is served directly. The
    // list is emptied first for the same reason: nothing can grow it during the loop.
    finished_ = true;
    for (auto& w : std::exchange(waiters_, {})) w();
}

fs::path WindowsFileTransfer::defaultStorageBase() { return Platform::Files::dataHome() / "zorvik" / "WindowsTransferJournals"; }
fs::path WindowsFileTransfer::defaultFilesBase() { return documentsFolder() / "Transfers" / "Windows"; }

std::string WindowsFileTransfer::peerID(ByteView remoteKey) { return Platform::hexString(Platform::Crypto::sha256(remoteKey)); }

std::shared_ptr<WindowsFileTransfer> WindowsFileTransfer::make(std::shared_ptr<Connection> session, std::optional<fs::path> storageBase,
                                                               std::optional<fs::path> filesBase,
                                                               std::shared_ptr<Kaldrevian::FileEngineExecutor> executor) {
    // The constructor is private, so make_shared cannot reach it. Shared ownership is required
    // because the callbacks rely on weak_from_this().
    return std::shared_ptr<WindowsFileTransfer>(new WindowsFileTransfer(std::move(session), storageBase.value_or(defaultStorageBase()),
                                                                        filesBase.value_or(defaultFilesBase()), std::move(executor)));
}

WindowsFileTransfer::WindowsFileTransfer(std::shared_ptr<Connection> session, fs::path storageBase, fs::path filesBase,
                                         std::shared_ptr<Kaldrevian::FileEngineExecutor> executor)
    : session(std::move(session)), storageBase(std::move(storageBase)), filesBase(std::move(filesBase)), executor_(std::move(executor)) {}

WindowsFileTransfer::~WindowsFileTransfer() {
    // A binding left behind would keep feeding a receiver that is gone, and
    // an engine left open would keep its handles and its peer.
    if (binding_) session->unbindFileReceiver(*binding_);
    if (pump_) pump_->reset();
    if (engine_) {
        auto engine = engine_;
        // The empty callback holds the engine, which keeps it alive until its close has reported
        // back.
        engine->close([engine] {});
    }
    dropLiveOwner(root_, this);
}

void WindowsFileTransfer::connect() {
    const std::string identity = session->transferStateKey();
    // A repeated call for the same key does nothing, even after a failed preparation; disconnect()
    // and retryIfFailed() clear key_ to get past this.
    if (key_ && *key_ == identity) return;
    if (binding_) {
        session->unbindFileReceiver(*binding_);
        binding_.reset();
    }
    invalidate(true);
    key_ = identity;
    preparationFailed_ = false;
    if (!session->canTransferFiles()) return;
    auto remoteKey = session->remotePublicKey();
    if (!remoteKey) return;
    generation_ = UUID::random();
    Preparation p{std::make_shared<Token>(), generation_, *remoteKey, {}, {}};
    preparing_ = p.token;
    std::weak_ptr<WindowsFileTransfer> weak = weak_from_this();
    // Taken after invalidate(), so it is the closing of the connection just dropped, and the new
    // preparation starts once that one has finished.
    auto carried = closing_;
    // A task of its own: the preparation never runs inside connect.
    Platform::MainActor::post([weak, carried, p] {
        WindowsTransferClosing::after(carried, [weak, p] {
            if (auto self = weak.lock()) self->prepareStorage(p);
        });
    });
}

void WindowsFileTransfer::disconnect() {
    // Without this a later connect() with the same key would return at once and prepare nothing.
    key_.reset();
    if (binding_) {
        session->unbindFileReceiver(*binding_);
        binding_.reset();
    }
    // Also after the unbinding: a session that never calls the invalidation
    // callback would leave the engine attached and the remote untold.
    invalidate(true);
}

// Asked again after every wait: invalidate() cancels the token and changes the generation, and the
// session may have lost file transfer meanwhile.
bool WindowsFileTransfer::preparationCurrent(const Preparation& p) const {
    return !p.token->cancelled && generation_ == p.generation && session->canTransferFiles();
}

// Durable needs both resume support and a stable key K, giving storageBase/K and filesBase/K.
// Otherwise the journal goes to a folder named by this generation's UUID, while the files folder
// is named by the hash of the remote key.
void WindowsFileTransfer::prepareStorage(Preparation p) {
    if (!preparationCurrent(p)) {
        // A newer preparation may already own preparing_, so only the matching token is cleared.
        if (preparing_ == p.token) preparing_.reset();
        return;
    }
    std::string storageKey;
    auto stable = session->fileStorageKey();
    if (session->supportsFileResume() && stable) {
        durable_ = true;
        storageKey = *stable;
    } else {
        durable_ = false;
        storageKey = p.generation.uuidString();
    }
    if (!isStorageKey(storageKey)) return failPreparation(p);
    // A connection without durable storage still keeps one files folder per
    // remote, so received files do not scatter over fresh folders.
    p.files = filesBase / (durable_ ? storageKey : peerID(p.remoteKey));
    p.storage = storageBase / storageKey;
    waitForFolder(std::move(p));
}

// Starts over after each wait, since the folder may have gained a new closing task or a new owner
// in the meantime.
void WindowsFileTransfer::waitForFolder(Preparation p) {
    if (!preparationCurrent(p)) {
        if (preparing_ == p.token) preparing_.reset();
        return;
    }
    const std::string folder = p.files.string();
    auto& registry = closings();
    if (auto it = registry.find(folder); it != registry.end()) {
        // Named apart: clang 14 cannot capture a structured binding.
        const auto token = it->second.first;
        const auto task = it->second.second;
        if (!task->finished()) {
            std::weak_ptr<WindowsFileTransfer> weak = weak_from_this();
            WindowsTransferClosing::after(task, [weak, p, folder, token] {
                auto& r = closings();
                // Another tear-down may have replaced the entry during the wait; the token keeps
                // this callback from erasing that newer one.
                if (auto at = r.find(folder); at != r.end() && at->second.first == token) r.erase(at);
                if (auto self = weak.lock()) self->waitForFolder(p);
            });
            return;
        }
        registry.erase(it);
    }
    // Another instance still works in this folder: it closes first, so that
    // its tear-down cannot delete what this preparation restores.
    auto& live = liveOwners();
    if (auto it = live.find(folder); it != live.end() && it->second.first != this) {
        auto other = it->second.second.lock();
        // Erased before invalidate(), which changes the same map through dropLiveOwner() and would
        // otherwise leave the iterator dangling.
        live.erase(it);
        if (other) {
            // This files a closing task under the same folder, so the repeated call below finds it
            // and waits. Passing true lets a durable checkpoint with a manifest survive to be
            // restored here.
            other->invalidate(true);
            return waitForFolder(std::move(p));
        }
    }
    buildConnection(p);
}

// key_ stays set, so connect() alone will not try again; retryIfFailed() acts on the flag set
// here.
void WindowsFileTransfer::failPreparation(const Preparation& p) {
    if (preparing_ == p.token) preparing_.reset();
    preparationFailed_ = true;
    store_.reset();
    fileProgress = Platform::localized(storageFailedText);
    windowsFileTransferLog().error("files_prepare_failed", {Platform::Log::pub("durable", durable_)});
}

// The steps that can fail come before the engine, pump and root are stored, so a failed
// preparation leaves no engine behind and is not registered as the folder's owner.
void WindowsFileTransfer::buildConnection(const Preparation& p) {
    try {
        makeFolders(p.files);
        makeFolders(p.storage);
    } catch (const std::exception& e) {
        windowsFileTransferLog().error("files_folder_failed", {Platform::Log::pub("reason", std::string(e.what()))});
        return failPreparation(p);
    }
    const int storageFd = openFolder(p.storage);
    if (storageFd < 0) return failPreparation(p);
    storageFd_ = std::shared_ptr<int>(new int(storageFd), [](int* fd) {
        ::close(*fd);
        delete fd;
    });
    checkpointURL_ = durable_ ? std::optional<fs::path>(p.storage / Checkpoint::fileName) : std::nullopt;
    std::optional<Checkpoint> loaded;
    if (checkpointURL_) {
        try {
            // A missing file gives no checkpoint and the build goes on; an unreadable one ends the
            // preparation instead of being overwritten by a new transfer.
            loaded = Checkpoint::load(*storageFd_);
        } catch (const std::exception& e) {
            windowsFileTransferLog().error("files_checkpoint_unreadable", {Platform::Log::pub("reason", std::string(e.what()))});
            return failPreparation(p);
        }
    }
    checkpoint = loaded;
    const int rootFd = openFolder(p.files);
    if (rootFd < 0) return failPreparation(p);
    auto store = std::make_shared<SafeFileStore>(p.files, rootFd);
    if (loaded) {
        try {
            restoreCheckpoint(store->root, p.files);
        } catch (const std::exception&) {
            return failPreparation(p);
        }
        fileProgress = Platform::localized(restoredText);
    }
    auto engine = std::make_shared<FileTransferEngine>(store, false, p.storage, executor_);
    const std::string peer = peerID(p.remoteKey);
    std::weak_ptr<Connection> weakSession = session;
    // Held weakly, so the pump does not keep the session alive; once the session is gone the send
    // reports false.
    auto pump = std::make_shared<FileChannelPump>([weakSession](ByteView message) {
        auto s = weakSession.lock();
        return s && s->sendFileMessage(Bytes(message.begin(), message.end()));
    });
    root_ = p.files;
    storageFolder_ = p.storage;
    store_ = store;
    engine_ = engine;
    pump_ = pump;
    if (preparing_ == p.token) preparing_.reset();
    liveOwners()[p.files.string()] = {this, weak_from_this()};
    engine->setPermissions(false, false);
    installHandlers(p.generation);
    std::weak_ptr<WindowsFileTransfer> weak = weak_from_this();
    const UUID generation = p.generation;
    engine->attach(peer, [weak, generation](ByteView message) {
        if (auto self = weak.lock()) self->transmit(message, generation);
    });
    // Bound last, when the engine, its handlers and the pump are in place, so the first incoming
    // message finds them ready.
    binding_ = session->bindFileReceiver(
        [weak, generation, peer](const Bytes& message) {
            if (auto self = weak.lock()) self->receive(message, generation, peer);
        },
        [weak](bool preserve) {
            if (auto self = weak.lock()) self->invalidate(preserve);
        });
    // invalidate() clears this flag and connect() calls it, so a request counts only if noted
    // after connect() began this preparation.
    if (listWhenReady_) requestListing();
}

void WindowsFileTransfer::invalidate(bool preserve) {
    // All four must hold. A checkpoint without a manifest is dropped even when preserve is true,
    // and so is everything on a connection that is not durable.
    const bool survives = preserve && durable_ && checkpoint.get() && checkpoint->manifest;
    // Changed before the engine is touched, so whatever it still emits belongs to an old
    // generation.
    generation_ = UUID::random();
    for (auto* task : {&copyTask_, &preparing_}) {
        if (*task) (*task)->cancelled = true;
        task->reset();
    }
    if (pump_) pump_->reset();
    pump_.reset();
    auto engine = std::move(engine_);
    engine_.reset();
    if (engine && !survives) {
        engine->cancel();
        // The engine's own cancels meet the new generation and go nowhere: the
        // remote hears of the dropped transfer from here.
        for (const auto& id : {incomingID_, outgoingID_})
            if (id) (void)session->sendFileMessage(Kaldrevian::FileMessage{Kaldrevian::FileMessage::Cancel{*id}}.encode());
    }
    std::optional<std::string> stagedName;
    std::optional<std::uint64_t> fileNumber;
    if (!survives) {
        // Name and inode are copied out now because the record is cleared below, while the staged
        // file is deleted only after the engine has closed.
        if (outgoingCopy_) stagedName = outgoingCopy_->filename().string();
        if (checkpoint.get()) fileNumber = checkpoint->ownedFileNumber;
        clearCheckpoint();
    }
    // A connection without durable storage leaves no journal folder behind.
    std::optional<fs::path> dropFolder;
    if (!durable_ && storageFolder_) dropFolder = storageFolder_;
    auto previous = closing_;
    auto next = std::make_shared<WindowsTransferClosing>();
    closing_ = next;
    auto store = store_;
    // Each tear-down waits for the one before it, so several in a row finish in call order.
    WindowsTransferClosing::after(previous, [next, engine, store, stagedName, fileNumber, dropFolder] {
        auto rest = [next, store, stagedName, fileNumber, dropFolder] {
            if (store && stagedName && fileNumber) deleteIfOwned(store->root, *stagedName, *fileNumber);
            if (dropFolder) {
                std::error_code ignored;
                fs::remove_all(*dropFolder, ignored);
            }
            // Has to be reached on every path, or preparations waiting for this folder would never
            // start; the folder removal above therefore takes an error code instead of throwing.
            next->finish();
        };
        if (engine) engine->close([engine, rest] { rest(); });
        else rest();
    });
    // Must come before root_ is reset. The fresh UUID marks this entry as different from any
    // earlier one for the folder.
    if (root_) closings()[root_->string()] = {UUID::random(), next};
    dropLiveOwner(root_, this);
    root_.reset();
    storageFolder_.reset();
    store_.reset();
    storageFd_.reset();
    requestedFile_.reset();
    incomingID_.reset();
    outgoingID_.reset();
    outgoingCopy_.reset();
    if (checkpoint.get()) checkpoint = std::nullopt;
    checkpointURL_.reset();
    // Reset only here, since the decisions on survival and on the journal folder above still read
    // it.
    durable_ = false;
    if (transferring) transferring = false;
    if (!remoteFiles->empty()) remoteFiles = std::vector<Kaldrevian::RemoteFile>{};
    if (receivedFile.get()) receivedFile = std::nullopt;
    // fileProgress is left alone, so the last status text stays visible after the tear-down.
    listWhenReady_ = false;
}

void WindowsFileTransfer::retryIfFailed() {
    // An existing engine or a preparation under way is left undisturbed.
    if (!preparationFailed_ || engine_ || preparing_) return;
    key_.reset();
    connect();
}

} // namespace WindowsRemoteClient
