// Hooks the main dialog calls into the drive panel and the benchmark panel. Their panels are
// not built yet: each hook does nothing until its panel's code takes its place.
#include "dialog/tallyvanedlg.h"

void CTallyvaneDlg::ClearDriveInfo()
{
}

void CTallyvaneDlg::RefreshDriveList()
{
}

void CTallyvaneDlg::UpdateFileControls()
{
}

void CTallyvaneDlg::OnElapsedTick()
{
}
