// Hooks the main dialog calls into the benchmark panel. The panel is not built yet: each hook
// does nothing until its code takes its place.
#include "dialog/tallyvanedlg.h"

void CTallyvaneDlg::UpdateFileControls()
{
}

void CTallyvaneDlg::OnElapsedTick()
{
}
