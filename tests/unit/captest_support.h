// Helpers for the capacity-test tests: a sink that records what the workers post, a temporary
// folder, whole-file reads and writes, and running a worker as LaunchWorker would.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "captest/captest.h"
#include "dialog/worker/messages.h"
#include "dialog/worker/workerstate.h"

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

    std::vector<CPosted> m_posts;
    // Runs on the worker's thread inside Post: lets a test stop a run or alter its file at
    // a chosen block.
    std::function<void(WorkerMessage, int64_t)> m_onPost;
};

// What LaunchWorker does before the thread runs the worker: mark it running.
inline void RunTestWorker(void (*worker)(CWorkerState&, IWorkerSink&), CWorkerState& state,
                          IWorkerSink& sink) {
    state.m_running = 1;
    worker(state, sink);
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> Md5Of(const uint8_t* bytes, size_t length) {
    CMD5Digest md5;
    md5.Update(bytes, static_cast<uint32_t>(length));
    std::string text = md5.Final();
    std::vector<uint8_t> digest(16);
    ParseDigestText(text, digest.data());
    return digest;
}

// A 16-byte header holding the MD5 of the bytes behind it.
inline bool HeaderMatchesData(const std::vector<uint8_t>& file) {
    if (file.size() < 16) {
        return false;
    }
    return Md5Of(file.data() + 16, file.size() - 16) == std::vector<uint8_t>(file.begin(), file.begin() + 16);
}

class CTempFolder {
public:
    CTempFolder() {
        char pattern[] = "/tmp/tallyvane-captest-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        m_path = made != nullptr ? made : "";
    }
    ~CTempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};
