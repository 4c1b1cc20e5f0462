/*
 * Builds one table of makers, with a factory for operations and another for elements, and shares
 * it among the sync contexts. The first call to GetStandardSyncTypes allocates the table, fills
 * both factories through the two Register functions and keeps the pointer in a static. Later calls
 * only wrap that pointer in another ref_ptr. The table is filled before it is handed out, and then
 * only as const.
 */
#include "Private/Sync/StandardSyncTypes.h"

#include "Private/Sync/AckOperation.h"
#include "Private/Sync/ArrayElementImpl.h"
#include "Private/Sync/CreateOperation.h"
#include "Private/Sync/DeleteOperation.h"
#include "Private/Sync/InsertOperation.h"
#include "Private/Sync/ModifyOperation.h"
#include "Private/Sync/NoopOperation.h"
#include "Private/Sync/ObjectElementImpl.h"
#include "Private/Sync/OpMaker.h"
#include "Private/Sync/PrimitiveElementImpl.h"
#include "Private/Sync/RemoveOperation.h"
#include "Private/Sync/ReplaceOperation.h"
#include "Private/Sync/UpdateOperation.h"

namespace Korvix
{
namespace Sync
{

namespace
{

void RegisterOperationMakers(OperationFactory& factory)
{
    // The type byte of each received entry picks its maker here. The sync manager refuses a peer
    // whose entry yields no operation, so a new operation class needs its line before any peer
    // sends it.
    factory.RegisterMaker(Operation::Ack, new OpMakerT<AckOperation>());
    factory.RegisterMaker(Operation::Noop, new OpMakerT<NoopOperation>());
    factory.RegisterMaker(Operation::Create, new OpMakerT<CreateOperation>());
    factory.RegisterMaker(Operation::Modify, new OpMakerT<ModifyOperation>());
    factory.RegisterMaker(Operation::Delete, new OpMakerT<DeleteOperation>());
    factory.RegisterMaker(Operation::Replace, new OpMakerT<ReplaceOperation>());
    factory.RegisterMaker(Operation::Insert, new OpMakerT<InsertOperation>());
    factory.RegisterMaker(Operation::Update, new OpMakerT<UpdateOperation>());
    factory.RegisterMaker(Operation::Remove, new OpMakerT<RemoveOperation>());
}

void RegisterElementMakers(ElementFactory& factory)
{
    factory.RegisterMaker(ElementType::BoolType, new ElementMakerT<BoolElementImpl>());
    factory.RegisterMaker(ElementType::Int32Type, new ElementMakerT<IntElementImpl>());
    factory.RegisterMaker(ElementType::Int64Type, new ElementMakerT<LongElementImpl>());
    factory.RegisterMaker(ElementType::FloatType, new ElementMakerT<FloatElementImpl>());
    factory.RegisterMaker(ElementType::DoubleType, new ElementMakerT<DoubleElementImpl>());
    factory.RegisterMaker(ElementType::StringType, new ElementMakerT<StringElementImpl>());
    // Objects have an owner, so this maker also passes on the owner's user ID.
    factory.RegisterMaker(ElementType::ObjectType, new ElementMakerWithOwnerT<ObjectElementImpl>());
    factory.RegisterMaker(ElementType::Int32ArrayType, new ElementMakerT<IntArrayElementImpl>());
    factory.RegisterMaker(ElementType::FloatArrayType, new ElementMakerT<FloatArrayElementImpl>());
    factory.RegisterMaker(ElementType::StringArrayType, new ElementMakerT<StringArrayElementImpl>());
}

const SyncTypes* MakeStandardSyncTypes()
{
    SyncTypes* types = new SyncTypes();
    RegisterOperationMakers(types->GetOperations());
    RegisterElementMakers(types->GetElements());
    // Held for the whole process: contexts may still be released while statics go.
    types->AddRef();
    return types;
}

} // namespace

ref_ptr<const SyncTypes> GetStandardSyncTypes()
{
    // C++ runs this initialiser once, even when several threads make the first call together.
    static const SyncTypes* s_types = MakeStandardSyncTypes();
    return ref_ptr<const SyncTypes>(s_types);
}

} // namespace Sync
} // namespace Korvix
