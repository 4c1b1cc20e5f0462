/*
 * Joins the owned thread before the XThread member is destroyed.
 */
#include "Private/Utils/ThreadRunner.h"

namespace Korvix
{

ClassThreadRunner::~ClassThreadRunner()
{
    WaitForThreadExit();
}

void ClassThreadRunner::WaitForThreadExit()
{
    m_thread.Join();
}

} // namespace Korvix
