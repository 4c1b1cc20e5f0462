#pragma once

// Builds small shared trees straight on a SyncContext, without a sync manager, for the
// tests, benchmarks and fuzz targets of the sync engine. Header-only: the benchmarks and
// fuzz targets link the shared library alone, not the test support library.
//
// Include it as "Support/SyncTreeBuilders.h" from tests and as
// "Tests/Support/SyncTreeBuilders.h" from benchmarks and fuzz targets.

#include <string>

#include "Private/Sync/CreateOperation.h"
#include "Private/Sync/StandardSyncTypes.h"
#include "Private/Sync/SyncContext.h"
#include "Public/User.h"
#include "Public/XString.h"
#include "Public/XValue.h"

namespace Korvix
{
namespace Test
{

// A context only keeps its local user; a fixed, valid, unmuted one is enough.
class StubUser : public User
{
public:
    StubUser(int id, const char* name) : m_id(id), m_name(new XString(name)) {}

    const ref_ptr<XString>& GetName() const override { return m_name; }
    int GetID() const override { return m_id; }
    bool IsValid() const override { return true; }
    bool GetMuteState() const override { return false; }
    void SetID(int) override {}
    void SetName(const ref_ptr<XString>&) override {}
    void SetMuteState(bool) override {}

private:
    const int m_id;
    const ref_ptr<XString> m_name;
};

inline ref_ptr<XString> Str(const std::string& text)
{
    return new XString(text);
}

// A context on its own, with the stub user 42 "me" as its local user.
inline ref_ptr<Sync::SyncContext> MakeContext(Sync::AuthorityLevel level = Sync::AuthorityLevel::PrimaryClient,
                                              int localSystemID = 7)
{
    return new Sync::SyncContext(Sync::GetStandardSyncTypes(), level, localSystemID, new StubUser(42, "me"));
}

// Applies a Create of the named child of `parentGuid`, at the context's own authority
// level, and returns the child's GUID. Whether the Create was applied goes to `applied`
// when given; a caller that builds a tree it knows to be valid may ignore it.
inline long long AddChild(const ref_ptr<Sync::SyncContext>& context, long long parentGuid, const std::string& name,
                          ElementType type, const XValue& value, int owner = -1, bool* applied = nullptr)
{
    const ref_ptr<XString> text = new XString(name);
    const long long guid = context->CreateGUID(text, parentGuid);
    Sync::CreateOperation create(type, text, guid, parentGuid, owner, value, context->GetAuthorityLevel(), context);
    const bool done = create.Apply(context);
    if (applied != nullptr)
    {
        *applied = done;
    }
    return guid;
}

} // namespace Test
} // namespace Korvix
