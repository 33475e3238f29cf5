// The probe's progress passed to the window, for every run of the window that probes (the
// probe itself, the shrink that starts with one).
#pragma once

#include <atomic>
#include <string>

#include "probe/probeengine.h"
#include "worker/messages.h"
#include "worker/workerthread.h"

// Passes the probe's progress to the window through the sink, on each new percent or phase,
// and the window's stop request to the probe's stop flag: Stop, Esc, the closing window and
// the dialog's end all reach the probe at its next step (it then puts the blocks back).
class CProbePoster : public IProbeObserver {
public:
    CProbePoster(const CWorkerContext& context, std::atomic<bool>& stop)
        : m_context(context), m_stop(stop)
    {
        PassStop();
    }

    void OnProbeProgress(const std::string& phase, double fraction) override
    {
        PassStop();
        const int percent = static_cast<int>(fraction * 100);
        if (phase != m_phase) {
            m_phase = phase;
            m_context.sink.PostText(WM_PROBE_PHASE, phase);
        }
        if (percent != m_percent) {
            m_percent = percent;
            m_context.sink.Post(WM_PROBE_PROGRESS, percent);
        }
    }

private:
    void PassStop()
    {
        if (m_context.stop.FlagSet()) m_stop = true;
    }

    const CWorkerContext& m_context;
    std::atomic<bool>& m_stop;
    std::string m_phase;
    int m_percent = -1;
};
