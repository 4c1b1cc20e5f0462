// Reads one operation as a sync message carries it (the type byte, then the body) from
// arbitrary bytes, as a peer could send it. A body that reads must write itself back to
// bytes that read back the same; then it is transformed against local operations of
// every kind and applied, with its announcement, to a small tree; an operation that is
// refused there must leave the tree exactly as it was. Nothing of this may stop the
// process, whatever the bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Fuzz/FuzzCheck.h"
#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Private/Sync/CreateOperation.h"
#include "Private/Sync/DeleteOperation.h"
#include "Private/Sync/InsertOperation.h"
#include "Private/Sync/ModifyOperation.h"
#include "Private/Sync/RemoveOperation.h"
#include "Private/Sync/ReplaceOperation.h"
#include "Private/Sync/SyncContext.h"
#include "Private/Sync/UpdateOperation.h"
#include "Public/User.h"
#include "Tests/Support/SyncTreeBuilders.h"
#include "Harness/SyncTreeSnapshot.h"

using namespace Korvix;
using namespace Korvix::Sync;

namespace
{

using Korvix::FuzzRig::Check;

std::string Body(const Operation& op)
{
    ref_ptr<NetworkOutMessage> msg = new NetworkOutMessageImpl();
    op.Serialize(msg);
    return std::string(reinterpret_cast<const char*>(msg->GetData()), msg->GetSize());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }

    // Root; "a" (object) holding "n" (int) and "list" (int array [1, 2]); "s" (string).
    ref_ptr<SyncContext> context = Test::MakeContext(AuthorityLevel::Server, 1);
    const long long root = context->GetRootObject()->GetGUID();
    const long long a = Test::AddChild(context, root, "a", ElementType::ObjectType, XValue(std::string("T")));
    const long long n = Test::AddChild(context, a, "n", ElementType::Int32Type, XValue(1));
    const long long list = Test::AddChild(context, a, "list", ElementType::Int32ArrayType, XValue());
    const long long s = Test::AddChild(context, root, "s", ElementType::StringType, XValue(std::string("x")));
    InsertOperation(list, 0, XValue(1), AuthorityLevel::Server, context).Apply(context);
    InsertOperation(list, 1, XValue(2), AuthorityLevel::Server, context).Apply(context);

    std::vector<unsigned char> bytes(data + 1, data + size);
    NetworkInMessageImpl in(bytes.data(), static_cast<unsigned int>(bytes.size()));
    const ref_ptr<Operation> op =
        context->GetOpFactory().Make(static_cast<Operation::Type>(data[0]), AuthorityLevel::PrimaryClient);
    if (!op)
    {
        Check(data[0] >= Operation::kTypeCount);
        return 0;
    }
    if (!op->Deserialize(in))
    {
        Check(in.HasFailed());
        return 0;
    }
    Check(!in.HasFailed());
    (void)op->GetOpDescription();

    const std::string written = Body(*op);
    ref_ptr<Operation> again = context->GetOpFactory().Make(op->GetType(), AuthorityLevel::PrimaryClient);
    NetworkInMessageImpl reread(reinterpret_cast<const unsigned char*>(written.data()),
                                static_cast<unsigned int>(written.size()));
    Check(again->Deserialize(reread) && reread.GetUnreadBitsCount() == 0);
    Check(Body(*again) == written);

    // Local operations of every kind on the tree, at the server's level.
    const std::vector<long long> underA = context->GetHierarchy(a);
    const ref_ptr<Operation const> locals[] = {
        new CreateOperation(ElementType::Int32Type, ref_ptr<XString>(new XString("m")),
                            context->CreateGUID(ref_ptr<XString>(new XString("m")), a), a, -1, XValue(3),
                            AuthorityLevel::Server, context),
        new ModifyOperation(n, XValue(5), AuthorityLevel::Server, context),
        new DeleteOperation(a, root, context),
        new ReplaceOperation(ref_ptr<CreateOperation const>(new CreateOperation(
            ElementType::FloatType, ref_ptr<XString>(new XString("s")), s, root, -1, XValue(1.0f),
            AuthorityLevel::Server, context))),
        new InsertOperation(list, 1, XValue(7), AuthorityLevel::Server, underA),
        new UpdateOperation(list, 0, XValue(8), AuthorityLevel::Server, underA),
        new RemoveOperation(list, 1, AuthorityLevel::Server, underA),
    };
    const TransformManager& table = context->GetTransformManager();
    for (const ref_ptr<Operation const>& local : locals)
    {
        const TransformedPair pair = table.Transform(local, op);
        Check(pair.localOp && pair.remoteOp);
        (void)table.Transform(op, local);
    }

    // An operation that does not fit the tree is refused whole: nothing of it stays.
    const Test::TreeSnapshot before = Test::TakeSnapshot(context->GetRootObject());
    if (op->Apply(context))
    {
        op->Notify(context);
    }
    else
    {
        Check(Test::TakeSnapshot(context->GetRootObject()) == before);
    }
    return 0;
}
