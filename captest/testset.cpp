#include "captest/testset.h"

#include "util/md5.h"

bool StopRequested(CWorkerState& state) {
    return state.m_stopRequested != 0 && state.m_hStopEvent.IsSet();
}

void FinishDigest(CWorkerState& state) {
    state.m_strDigest = state.m_md5.Final();
    MakeUpper(state.m_strDigest);
    ParseDigestText(state.m_strDigest, state.m_digest);
}
