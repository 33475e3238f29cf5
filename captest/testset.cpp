#include "captest/testset.h"

#include "util/md5.h"

bool StopRequested(CWorkerState& state)
{
    return state.m_stopRequested != 0 && state.m_hStopEvent.IsSet();
}

void FinishDigest(CWorkerState& state)
{
    CCapacityTestState& test = state.m_capacityTest;
    FinishDigest(test.m_md5, test.m_strDigest, test.m_digest);
}

void FinishDigest(CMD5Digest& md5, std::string& text, uint8_t digest[16])
{
    text = md5.Final();
    MakeUpper(text);
    ParseDigestText(text, digest);
}
