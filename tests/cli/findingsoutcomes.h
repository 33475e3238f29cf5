// The findings of a drive's write and check as a test builds them, changing them between its
// assertions, and the outcomes the report's functions read, made from them at each call.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "captest/runfindings.h"
#include "captest/testjob.h"

struct CFindingsUnderTest {
    std::shared_ptr<CCheckFindings> m_checked;  // null: no check
    std::shared_ptr<CWriteFindings> m_written;  // null: no write
    uint64_t m_testFileSize = 0;
    std::vector<CTestFileResult> m_testResults;

    CWriteOutcome Written() const
    {
        CWriteOutcome outcome;
        outcome.ran = m_written != nullptr;
        if (m_written) {
            outcome.findings = *m_written;
        }
        return outcome;
    }
    CCheckOutcome Checked() const
    {
        CCheckOutcome outcome;
        outcome.ran = m_checked != nullptr;
        if (m_checked) {
            outcome.findings = *m_checked;
        }
        outcome.totalSize = m_testFileSize;
        outcome.results = m_testResults;
        return outcome;
    }
};
