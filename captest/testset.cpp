#include "captest/testset.h"

#include "util/md5.h"

bool StopRequested(CWorkerState& state)
{
    return state.m_stopRequested != 0 && state.m_hStopEvent.IsSet();
}

void FinishDigest(CWorkerState& state)
{
    CCapacityTestState& test = state.m_capacityTest;
    test.m_strDigest = test.m_md5.Final();
    MakeUpper(test.m_strDigest);
    ParseDigestText(test.m_strDigest, test.m_digest);
}
