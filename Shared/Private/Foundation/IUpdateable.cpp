/*
 * Holds the out-of-line destructor and reflection definition of IUpdateable.
 */
#include "Public/IUpdateable.h"

namespace Korvix
{

IUpdateable::~IUpdateable() = default;

KVX_REFLECTION_DEFINE(IUpdateable);

} // namespace Korvix
