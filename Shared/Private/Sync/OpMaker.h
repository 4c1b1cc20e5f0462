#pragma once

#include "Private/Sync/Operation.h"
#include "Public/RefCounted.h"

namespace Korvix
{
namespace Sync
{

// Makes an empty operation of one type, to be filled by Deserialize.
class OpMaker : public RefCounted
{
public:
    virtual ~OpMaker() {}
    virtual ref_ptr<Operation> Create(AuthorityLevel level) const = 0;
};

template <typename T>
class OpMakerT : public OpMaker
{
public:
    ref_ptr<Operation> Create(AuthorityLevel level) const override { return ref_ptr<Operation>(new T(level)); }
};

} // namespace Sync
} // namespace Korvix
