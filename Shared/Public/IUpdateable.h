#pragma once

#include "Public/Reflection.h"

namespace Korvix
{

// An object that its owner advances once per host frame. It is reflected on its own,
// without KvxObject, so that an owner holding a manager through another interface can
// find this side of it with reflection_cast<IUpdateable>.
class IUpdateable
{
public:
    KVX_REFLECTION_DECLARE_ROOT(IUpdateable)

    virtual ~IUpdateable();
    virtual void Update() = 0;
};

} // namespace Korvix
