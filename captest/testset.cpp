/*
 * Reads the stop token, and ends an MD5 as upper-case text and bytes.
 */
#include "captest/testset.h"

#include "util/md5.h"

bool StopRequested(const CStopToken& stop)
{
    return stop.StopRequested();
}

void FinishDigest(CMD5Digest& md5, std::string& text, uint8_t digest[16])
{
    text = md5.Final();
    MakeUpper(text);
    ParseDigestText(text, digest);
}
