// Helpers shared by the unit tests: a temporary folder, whole-file reads and writes, a sink that
// records what the workers post, and running a worker as LaunchWorker would.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "worker/messages.h"
#include "worker/workerstate.h"

// A fresh folder under the system's temporary folder (/tmp on Linux) or under `base`, removed
// with all it holds when the object goes. Its paths use the system's separator.
class CTempFolder {
public:
#if defined(_WIN32)
    static constexpr char kSeparator = '\\';
    explicit CTempFolder(std::string base = std::filesystem::temp_directory_path().string()) {
        // No mkdtemp here: names are tried until one is new.
        while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
        std::random_device random;
        for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
            const std::string candidate =
                base + kSeparator + "tallyvane-test-" + std::to_string(random());
            if (std::filesystem::create_directory(candidate)) m_path = candidate;
        }
        if (m_path.empty()) throw std::runtime_error("no new temporary folder in " + base);
    }
#else
    static constexpr char kSeparator = '/';
    explicit CTempFolder(const std::string& base = "/tmp") {
        std::string pattern = base + "/tallyvane-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
#endif
    ~CTempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + kSeparator + name; }

private:
    std::string m_path;
};

// The filesystem of the folder at path as the drives name it (IDriveSystem::DeviceId); 0 when
// it cannot be examined.
inline uint64_t FolderDevice(const std::string& path) {
    uint64_t device = 0;
    platform::CFileException error;
    return platform::GetFolderDevice(path, &device, &error) ? device : 0;
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

struct CPosted {
    WorkerMessage message;
    int64_t value;
    std::string text;
};

class CRecordingSink : public IWorkerSink {
public:
    void Post(WorkerMessage message, int64_t lParam) override {
        m_posts.push_back({message, lParam, {}});
        if (m_onPost) {
            m_onPost(message, lParam);
        }
    }
    void PostText(WorkerMessage message, const std::string& text) override {
        m_posts.push_back({message, 0, text});
    }

    std::vector<int64_t> Values(WorkerMessage message) const {
        std::vector<int64_t> values;
        for (const CPosted& p : m_posts) {
            if (p.message == message) {
                values.push_back(p.value);
            }
        }
        return values;
    }
    std::vector<std::string> Texts(WorkerMessage message) const {
        std::vector<std::string> texts;
        for (const CPosted& p : m_posts) {
            if (p.message == message) {
                texts.push_back(p.text);
            }
        }
        return texts;
    }

    std::vector<CPosted> m_posts;
    // Runs on the worker's thread inside Post: lets a test act between two posts, as the user
    // would (stop a run, alter its file at a chosen block).
    std::function<void(WorkerMessage, int64_t)> m_onPost;
};

// What LaunchWorker does before the thread runs the worker: the loop ends as soon as it reads
// m_running 0, so it is set first.
inline void RunTestWorker(void (*worker)(CWorkerState&, IWorkerSink&), CWorkerState& state,
                          IWorkerSink& sink) {
    state.m_running = 1;
    worker(state, sink);
}
