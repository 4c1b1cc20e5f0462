// ctest: labels=unit
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Private/Sync/AckOperation.h"
#include "Private/Sync/CreateOperation.h"
#include "Private/Sync/DeleteOperation.h"
#include "Private/Sync/InsertOperation.h"
#include "Private/Sync/ModifyOperation.h"
#include "Private/Sync/NoopOperation.h"
#include "Private/Sync/RemoveOperation.h"
#include "Private/Sync/ReplaceOperation.h"
#include "Private/Sync/TransformManager.h"
#include "Private/Sync/UpdateOperation.h"
#include "Support/TestLog.h"

using namespace Korvix;
using namespace Korvix::Sync;
using Op = ref_ptr<Operation const>;
using Hierarchy = std::vector<long long>;

namespace
{

// A small tree: root 1 holds P 100, which holds C 200 and the array A 300.
const long long kRoot = 1;
// P's GUID appears in the hierarchy of every element below it, which is how a Delete or Replace of
// P is expected to void work on C or A without a tree being built: the rules can see the ancestry
// in the operations themselves.
const long long kP = 100;
const long long kC = 200;
const long long kA = 300;
// A GUID outside the small tree, for pairs that must not touch each other. The cases give it the
// same parent as C or A, so a rule that matched on the parent instead of the target would show up.
const long long kOther = 400;
const Hierarchy kUnderRoot = {kRoot};
// A hierarchy runs from the nearest ancestor up to the root and leaves out the element itself. An
// operation on C therefore carries {100, 1}, and a Delete of P matches because 100 is in that
// list, while a Delete of C has to match on the target GUID.
const Hierarchy kUnderP = {kP, kRoot};
const Hierarchy kUnderC = {kC, kP, kRoot};

// The expected results rank Server above PrimaryClient and PrimaryClient above SecondaryClient.
// Where two operations compete by level, the higher one survives. At equal levels the local one is
// kept, except that a Replace beats a Create from either side. Two ends with equal levels would
// thus each keep their own value, so agreement between them needs distinct levels.
const AuthorityLevel kServer = AuthorityLevel::Server;
const AuthorityLevel kPrimary = AuthorityLevel::PrimaryClient;
const AuthorityLevel kSecondary = AuthorityLevel::SecondaryClient;

// Returns a CreateOperation rather than an Op because Rp has to wrap one. The hierarchy is passed
// in directly, so no SyncContext is needed.
ref_ptr<CreateOperation const> Cr(long long guid, ElementType type, const XValue& value, AuthorityLevel level,
                                  const Hierarchy& hierarchy, int owner = -1)
{
    // The name comes from the GUID (200 gives "e200"), so two creations of one GUID carry the same
    // name. A case can then differ in type, value, level, hierarchy or owner, but not by accident
    // in name.
    return new CreateOperation(type, ref_ptr<XString>(new XString("e" + std::to_string(guid))), guid, owner, value,
                               level, hierarchy);
}

Op Rp(long long guid, ElementType type, const XValue& value, AuthorityLevel level, const Hierarchy& hierarchy,
      int owner = -1)
{
    // The Replace takes everything from the wrapped creation. An expected Cr or Rp with the same
    // arguments therefore describes the same element, which the cases use when a Replace has to
    // turn into a Create or a Create into a Replace.
    return new ReplaceOperation(Cr(guid, type, value, level, hierarchy, owner));
}

Op Mo(long long guid, const XValue& value, AuthorityLevel level, const Hierarchy& hierarchy)
{
    // The value's type follows from the C++ argument: XValue(1) is an integer and XValue(1.0f) a
    // float. The cases with "other value types" rest on this difference, so keep the f suffix
    // there.
    return new ModifyOperation(guid, value, level, hierarchy);
}

// A Delete with a chosen hierarchy, read from its wire form as a peer's would be.
Op De(long long guid, AuthorityLevel level, const Hierarchy& hierarchy)
{
    // The write order has to match what Deserialize reads: the target GUID, then the ancestor
    // count, then the ancestors from nearest to root. For C under P that is 200, 2, 100, 1.
    ref_ptr<NetworkOutMessage> body = new NetworkOutMessageImpl();
    body->Write(guid);
    // The cast fixes the width of the count on the wire. Passing size_t straight through would
    // make the written type depend on the platform.
    body->Write(static_cast<unsigned int>(hierarchy.size()));
    for (long long ancestor : hierarchy)
    {
        body->Write(ancestor);
    }
    // The level is given to the constructor because the body written above does not contain it.
    ref_ptr<Operation> op = new DeleteOperation(level);
    // The reader works on the bytes of body, which stays alive until the function returns, so the
    // order of these locals matters.
    NetworkInMessageImpl in(body->GetData(), body->GetSize());
    // A failed read is recorded but does not stop the helper, so the half-read operation still
    // goes into its case. Look at this failure first if a Delete case fails along with it.
    EXPECT_TRUE(op->Deserialize(in));
    return op;
}

// The default hierarchy fits A, which lies under P. An operation on an array elsewhere in the tree
// needs its own hierarchy, or the ancestor rules will be tested against the wrong parents.
Op In(long long guid, int index, int value, AuthorityLevel level, const Hierarchy& hierarchy = kUnderP)
{
    return new InsertOperation(guid, index, XValue(value), level, hierarchy);
}

// Takes an XValue, unlike In, so that a case can set an integer update against a float update of
// the same entry.
Op Up(long long guid, int index, const XValue& value, AuthorityLevel level, const Hierarchy& hierarchy = kUnderP)
{
    return new UpdateOperation(guid, index, value, level, hierarchy);
}

Op Rm(long long guid, int index, AuthorityLevel level, const Hierarchy& hierarchy = kUnderP)
{
    return new RemoveOperation(guid, index, level, hierarchy);
}

// What one side of a transform must come back as.
struct Outcome
{
    enum Kind
    {
        Same,  // the very object that went in
        Void,  // the shared Noop
        Built, // a new operation equal to `expected` in type, level, hierarchy and body
    };
    Kind kind;
    // Set for Built and null for the other two kinds, so it may be read in the Built branch alone.
    Op expected;
};

Outcome Same()
{
    return {Outcome::Same, nullptr};
}

Outcome Void()
{
    return {Outcome::Void, nullptr};
}

// The expected operation is made with the same helpers as the inputs. It is compared by content,
// so it is a separate object from whatever the transform returns.
Outcome Becomes(const Op& expected)
{
    return {Outcome::Built, expected};
}

// Turns an operation into its serialized bytes, so that one comparison covers the fields it sends
// without a getter for each operation type.
std::string Body(const Operation& op)
{
    ref_ptr<NetworkOutMessage> msg = new NetworkOutMessageImpl();
    op.Serialize(msg);
    // The length is passed explicitly because the body is binary: small integers contain zero
    // bytes, and a string built from the pointer alone would stop at the first one.
    return std::string(reinterpret_cast<const char*>(msg->GetData()), msg->GetSize());
}

void ExpectOutcome(const char* side, const Op& input, const Op& result, const Outcome& outcome)
{
    SCOPED_TRACE(side);
    // A null result ends this function before the dereferences below. The caller carries on, so
    // the other side and the remaining cases are still checked.
    ASSERT_TRUE(result);
    switch (outcome.kind)
    {
    case Outcome::Same:
        // Compares addresses, not content: an operation that needs no change must come back as the
        // same object, and an equal copy fails.
        EXPECT_EQ(result.get(), input.get()) << result->GetOpDescription();
        break;
    case Outcome::Void:
        // Voided operations share one instance, so identity is enough here. When the input is
        // already that Noop, Same and Void describe the same result.
        EXPECT_EQ(result.get(), NoopOperation::Instance().get()) << result->GetOpDescription();
        break;
    case Outcome::Built:
        // A new object is required even if its content equals the input. The insert at INT_MAX is
        // such a case: its index cannot grow, yet the shifted operation is still expected to be a
        // fresh one.
        EXPECT_NE(result.get(), input.get());
        EXPECT_NE(result.get(), NoopOperation::Instance().get());
        EXPECT_EQ(result->GetType(), outcome.expected->GetType()) << result->GetOpDescription();
        EXPECT_EQ(result->GetAuthorityLevel(), outcome.expected->GetAuthorityLevel());
        // A rebuilt operation must keep the hierarchy of the operation it came from, since later
        // transforms look for deleted or replaced ancestors in it.
        EXPECT_EQ(result->GetHierarchy(), outcome.expected->GetHierarchy());
        EXPECT_EQ(Body(*result), Body(*outcome.expected)) << result->GetOpDescription();
        break;
    }
}

struct Case
{
    const char* name;
    Op local;
    Op remote;
    // What is left of the local operation once the remote one has been applied, so this is what
    // the remote side would run. remoteOut is the reverse: what the local side runs after its own
    // operation.
    Outcome localOut;
    Outcome remoteOut;
    // A pair that participants following the protocol never produce: logged, both pass.
    bool unresolved = false;
};

void RunCases(const std::vector<Case>& cases)
{
    // One manager serves the whole list, so the cases also expect that no result depends on the
    // pairs transformed before it.
    TransformManager table;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Created anew for each case and before the transform, so the count below covers the
        // messages of this pair and no other.
        Korvix::Test::ScopedTestLogger log;
        const TransformedPair result = table.Transform(c.local, c.remote);
        ExpectOutcome("local", c.local, result.localOp, c.localOut);
        ExpectOutcome("remote", c.remote, result.remoteOp, c.remoteOut);
        // Checks both directions. A flagged pair must log the error exactly once, and an ordinary
        // pair must log none, so a pair that passes unchanged because its rule is missing does not
        // go unnoticed when that path logs.
        EXPECT_EQ(log.Writer().Count("cannot be reconciled", static_cast<int>(LogSeverity::Error)),
                  c.unresolved ? 1u : 0u);
    }
}

// Passing unchanged here is also silent: none of these cases is flagged as unresolved. The order
// of a pair matters. A local Modify against a remote Create of its GUID is accepted quietly, while
// ElementRules expects the logged error for a local Create against a remote Modify.
TEST(TransformTableTest, PairsWithoutARulePassUnchanged)
{
    // Has to be the shared instance, because the comparison is by address.
    const Op noop = NoopOperation::Instance();
    const Op ack = new AckOperation(AuthorityLevel::Unassigned);
    RunCases({
        {"ack against modify", ack, Mo(kC, XValue(1), kServer, kUnderP), Same(), Same()},
        {"modify against ack", Mo(kC, XValue(1), kServer, kUnderP), ack, Same(), Same()},
        {"noop against create", noop, Cr(kC, ElementType::Int32Type, XValue(1), kPrimary, kUnderP), Same(), Same()},
        {"delete against noop", De(kC, kPrimary, kUnderP), noop, Same(), Same()},
        {"noop against noop", noop, noop, Same(), Same()},
        {"modify against create of its GUID", Mo(kC, XValue(1), kPrimary, kUnderP),
         Cr(kC, ElementType::Int32Type, XValue(2), kServer, kUnderP), Same(), Same()},
        {"create against insert", Cr(kC, ElementType::Int32Type, XValue(1), kServer, kUnderP),
         In(kA, 0, 1, kPrimary), Same(), Same()},
        {"modify against remove", Mo(kC, XValue(1), kServer, kUnderP), Rm(kA, 0, kPrimary), Same(), Same()},
    });
}

// Levels decide between two values for one element, but not between a Delete and work on or below
// its target: a SecondaryClient Delete of P still voids a Server Modify of C. Two Deletes of one
// element void each other, as both sides have already removed it. Equal values also void both
// sides, whatever the levels.
TEST(TransformTableTest, ElementRules)
{
    const ElementType kInt = ElementType::Int32Type;
    // An object's value is the name of its object type. "A" against "B" is thus a difference of
    // object type even though both have the element type ObjectType.
    const ElementType kObject = ElementType::ObjectType;
    // Both sides already hold the element when two creations meet, so the winner cannot stay a
    // Create. Take 5 from PrimaryClient and 7 from Server: the local creation becomes the Noop,
    // and the remote one becomes a Modify to 7, which corrects the local 5. If the element types
    // or object types differ, a Modify is not enough and the winner becomes a Replace. The odd
    // hierarchy {100, 9} and the owner 3 differ from the other side's, which proves that both come
    // from the winner.
    RunCases({
        // Two creations of one GUID.
        {"create/create, other GUIDs", Cr(kC, kInt, XValue(5), kPrimary, kUnderP),
         Cr(kOther, kInt, XValue(7), kServer, kUnderP), Same(), Same()},
        {"create/create, equal values", Cr(kC, kInt, XValue(5), kPrimary, kUnderP),
         Cr(kC, kInt, XValue(5), kServer, kUnderP), Void(), Void()},
        {"create/create, values differ, remote wins", Cr(kC, kInt, XValue(5), kPrimary, kUnderP),
         Cr(kC, kInt, XValue(7), kServer, {kP, 9}), Void(), Becomes(Mo(kC, XValue(7), kServer, {kP, 9}))},
        {"create/create, values differ, tie to local", Cr(kC, kInt, XValue(5), kPrimary, kUnderP),
         Cr(kC, kInt, XValue(7), kPrimary, kUnderP), Becomes(Mo(kC, XValue(5), kPrimary, kUnderP)), Void()},
        {"create/create, types differ, local wins", Cr(kC, kInt, XValue(5), kPrimary, kUnderP, 3),
         Cr(kC, ElementType::FloatType, XValue(5.0f), kSecondary, kUnderP),
         Becomes(Rp(kC, kInt, XValue(5), kPrimary, kUnderP, 3)), Void()},
        {"create/create, object types differ, remote wins", Cr(kC, kObject, XValue(std::string("A")), kPrimary, kUnderP),
         Cr(kC, kObject, XValue(std::string("B")), kServer, kUnderP), Void(),
         Becomes(Rp(kC, kObject, XValue(std::string("B")), kServer, kUnderP))},
        // Equal object types: both sides keep their own creation (and so their own owner).
        {"create/create, same object type", Cr(kC, kObject, XValue(std::string("A")), kPrimary, kUnderP, 1),
         Cr(kC, kObject, XValue(std::string("A")), kServer, kUnderP, 2), Void(), Void()},

        // Deletions void what lies on or under them.
        {"delete P / modify under P", De(kP, kPrimary, kUnderRoot), Mo(kC, XValue(1), kServer, kUnderP), Same(), Void()},
        {"modify under P / delete P", Mo(kC, XValue(1), kServer, kUnderP), De(kP, kSecondary, kUnderRoot), Void(), Same()},
        {"delete C / modify C", De(kC, kSecondary, kUnderP), Mo(kC, XValue(1), kServer, kUnderP), Same(), Void()},
        {"modify C / delete C", Mo(kC, XValue(1), kServer, kUnderP), De(kC, kSecondary, kUnderP), Void(), Same()},
        {"delete / modify elsewhere", De(kC, kPrimary, kUnderP), Mo(kA, XValue(1), kServer, kUnderP), Same(), Same()},
        {"delete C / delete P", De(kC, kServer, kUnderP), De(kP, kPrimary, kUnderRoot), Void(), Same()},
        {"delete P / delete C", De(kP, kPrimary, kUnderRoot), De(kC, kServer, kUnderP), Same(), Void()},
        {"delete P / delete P", De(kP, kPrimary, kUnderRoot), De(kP, kServer, kUnderRoot), Void(), Void()},
        {"delete / delete elsewhere", De(kC, kPrimary, kUnderP), De(kA, kServer, kUnderP), Same(), Same()},
        {"create under P / delete P", Cr(kC, kInt, XValue(1), kServer, kUnderP), De(kP, kPrimary, kUnderRoot), Void(), Same()},
        {"delete P / create under P", De(kP, kPrimary, kUnderRoot), Cr(kC, kInt, XValue(1), kServer, kUnderP), Same(), Void()},
        {"create / delete elsewhere", Cr(kC, kInt, XValue(1), kServer, kUnderP), De(kA, kPrimary, kUnderP), Same(), Same()},

        // Two values for one element.
        {"modify/modify, remote wins", Mo(kC, XValue(3), kSecondary, kUnderP), Mo(kC, XValue(4), kPrimary, kUnderP),
         Void(), Same()},
        {"modify/modify, tie to local", Mo(kC, XValue(3), kPrimary, kUnderP), Mo(kC, XValue(4), kPrimary, kUnderP),
         Same(), Void()},
        {"modify/modify, equal values", Mo(kC, XValue(3), kServer, kUnderP), Mo(kC, XValue(3), kPrimary, kUnderP),
         Void(), Void()},
        {"modify parent / modify child", Mo(kP, XValue(std::string("T")), kPrimary, kUnderRoot),
         Mo(kC, XValue(4), kServer, kUnderP), Same(), Same()},

        // Pairs that cannot arise between participants that follow the protocol.
        {"create/modify of one GUID", Cr(kC, kInt, XValue(1), kServer, kUnderP), Mo(kC, XValue(2), kPrimary, kUnderP),
         Same(), Same(), true},
        {"create/delete of one GUID", Cr(kC, kInt, XValue(1), kServer, kUnderP), De(kC, kPrimary, kUnderP), Same(),
         Same(), true},
        {"delete under a local create", Cr(kP, kObject, XValue(std::string("T")), kServer, kUnderRoot),
         De(kC, kPrimary, kUnderP), Same(), Same(), true},
        {"delete/create of one GUID", De(kC, kPrimary, kUnderP), Cr(kC, kInt, XValue(1), kServer, kUnderP), Same(),
         Same(), true},
        {"local delete under a remote create", De(kC, kPrimary, kUnderP),
         Cr(kP, kObject, XValue(std::string("T")), kServer, kUnderRoot), Same(), Same(), true},
        {"modify/modify of other value types", Mo(kC, XValue(1), kServer, kUnderP),
         Mo(kC, XValue(1.0f), kPrimary, kUnderP), Same(), Same(), true},
    });
}

// Against a Delete of the same element, the Replace survives as a Create: the deleting side no
// longer has anything to replace, while the replacing side turns the Delete into the Noop and
// keeps its new element. A Delete or Replace of an ancestor still voids it, even if the Replace
// has the higher level.
TEST(TransformTableTest, ReplaceRules)
{
    const ElementType kInt = ElementType::Int32Type;
    // Object types are treated differently here than between two creations: two Replaces with
    // object types "A" and "B" share one element type, so the winner becomes a Modify and not a
    // Replace.
    const ElementType kObject = ElementType::ObjectType;
    // A Create beats a Replace of its GUID if its level is strictly higher, and is then rebuilt as
    // a Replace because the other side already has the element. On a tie the Replace wins from
    // either side, so both ends make the same choice. Between two Replaces of different element
    // types the winner needs no rebuilding and comes back as the same object.
    RunCases({
        {"replace/create, remote wins", Rp(kC, kInt, XValue(1), kPrimary, kUnderP),
         Cr(kC, kObject, XValue(std::string("T")), kServer, kUnderP), Void(),
         Becomes(Rp(kC, kObject, XValue(std::string("T")), kServer, kUnderP))},
        {"replace/create, tie to the replace", Rp(kC, kInt, XValue(1), kPrimary, kUnderP),
         Cr(kC, kObject, XValue(std::string("T")), kPrimary, kUnderP), Same(), Void()},
        {"create/replace, tie to the replace", Cr(kC, kInt, XValue(1), kPrimary, kUnderP),
         Rp(kC, kObject, XValue(std::string("T")), kPrimary, kUnderP), Void(), Same()},
        {"create/replace, create wins", Cr(kC, kInt, XValue(1), kServer, kUnderP),
         Rp(kC, kObject, XValue(std::string("T")), kPrimary, kUnderP), Becomes(Rp(kC, kInt, XValue(1), kServer, kUnderP)),
         Void()},
        {"replace P / create under P", Rp(kP, kInt, XValue(1), kSecondary, kUnderRoot),
         Cr(kC, kInt, XValue(1), kServer, kUnderP), Same(), Void()},
        {"create under P / replace P", Cr(kC, kInt, XValue(1), kServer, kUnderP),
         Rp(kP, kInt, XValue(1), kSecondary, kUnderRoot), Void(), Same()},
        {"replace / create elsewhere", Rp(kC, kInt, XValue(1), kServer, kUnderP),
         Cr(kOther, kInt, XValue(1), kPrimary, kUnderP), Same(), Same()},

        // A Replace beats a Modify or Delete of its element whatever the levels.
        {"replace/modify", Rp(kC, kInt, XValue(1), kSecondary, kUnderP), Mo(kC, XValue(2), kServer, kUnderP), Same(),
         Void()},
        {"modify/replace", Mo(kC, XValue(2), kServer, kUnderP), Rp(kC, kInt, XValue(1), kSecondary, kUnderP), Void(),
         Same()},
        {"replace P / modify under P", Rp(kP, kInt, XValue(1), kSecondary, kUnderRoot),
         Mo(kC, XValue(2), kServer, kUnderP), Same(), Void()},
        {"replace/delete", Rp(kC, kInt, XValue(1), kSecondary, kUnderP), De(kC, kServer, kUnderP),
         Becomes(Cr(kC, kInt, XValue(1), kSecondary, kUnderP)), Void()},
        {"delete/replace", De(kC, kServer, kUnderP), Rp(kC, kInt, XValue(1), kSecondary, kUnderP), Void(),
         Becomes(Cr(kC, kInt, XValue(1), kSecondary, kUnderP))},
        {"replace C / delete P", Rp(kC, kInt, XValue(1), kServer, kUnderP), De(kP, kPrimary, kUnderRoot), Void(),
         Same()},
        {"replace P / delete C", Rp(kP, kInt, XValue(1), kPrimary, kUnderRoot), De(kC, kServer, kUnderP), Same(),
         Void()},
        {"delete P / replace C", De(kP, kPrimary, kUnderRoot), Rp(kC, kInt, XValue(1), kServer, kUnderP), Same(),
         Void()},

        // Two replacements of one GUID merge like two creations.
        {"replace/replace, equal", Rp(kC, kInt, XValue(1), kPrimary, kUnderP), Rp(kC, kInt, XValue(1), kServer, kUnderP),
         Void(), Void()},
        {"replace/replace, values differ, remote wins", Rp(kC, kInt, XValue(1), kPrimary, kUnderP),
         Rp(kC, kInt, XValue(2), kServer, kUnderP), Void(), Becomes(Mo(kC, XValue(2), kServer, kUnderP))},
        {"replace/replace, object types differ, tie to local", Rp(kC, kObject, XValue(std::string("A")), kPrimary, kUnderP),
         Rp(kC, kObject, XValue(std::string("B")), kPrimary, kUnderP),
         Becomes(Mo(kC, XValue(std::string("A")), kPrimary, kUnderP)), Void()},
        {"replace/replace, types differ, tie to local", Rp(kC, kInt, XValue(1), kPrimary, kUnderP),
         Rp(kC, kObject, XValue(std::string("B")), kPrimary, kUnderP), Same(), Void()},
        {"replace/replace, types differ, remote wins", Rp(kC, kInt, XValue(1), kPrimary, kUnderP),
         Rp(kC, kObject, XValue(std::string("B")), kServer, kUnderP), Void(), Same()},
        {"replace P / replace C", Rp(kP, kInt, XValue(1), kSecondary, kUnderRoot), Rp(kC, kInt, XValue(1), kServer, kUnderP),
         Same(), Void()},
        {"replace C / replace P", Rp(kC, kInt, XValue(1), kServer, kUnderP), Rp(kP, kInt, XValue(1), kSecondary, kUnderRoot),
         Void(), Same()},

        // An index operation on a replaced array, or on one under a replaced element,
        // would land on the new element: it is voided on both sides.
        {"replace array / update it", Rp(kA, ElementType::FloatArrayType, XValue(), kSecondary, kUnderP),
         Up(kA, 0, XValue(1), kServer), Same(), Void()},
        {"insert / replace the array", In(kA, 3, 1, kServer), Rp(kA, ElementType::Int32Type, XValue(1), kSecondary, kUnderP),
         Void(), Same()},
        {"replace P / remove from array under P", Rp(kP, kInt, XValue(1), kSecondary, kUnderRoot), Rm(kA, 0, kServer),
         Same(), Void()},
        {"update array under P / replace P", Up(kA, 0, XValue(1), kServer), Rp(kP, kInt, XValue(1), kSecondary, kUnderRoot),
         Void(), Same()},
        {"remove / replace elsewhere", Rm(kA, 0, kServer), Rp(kC, kInt, XValue(1), kSecondary, kUnderP), Same(), Same()},

        {"replace under a remote create", Rp(kC, kInt, XValue(1), kServer, kUnderP),
         Cr(kP, kObject, XValue(std::string("T")), kPrimary, kUnderRoot), Same(), Same(), true},
        {"remote replace under a local create", Cr(kP, kObject, XValue(std::string("T")), kPrimary, kUnderRoot),
         Rp(kC, kInt, XValue(1), kServer, kUnderP), Same(), Same(), true},
    });
}

// Indices move to follow their entry. An insert at or before an index adds one: Update 3 against
// Insert 3 becomes Update 4, but against Insert 4 it stays. A remove before an index subtracts
// one: in p q r s, removing index 1 moves s from 3 to 2, so Update 3 becomes Update 2. A remove of
// the very entry voids the Update, since its target is gone.
TEST(TransformTableTest, ArrayRules)
{
    // Two inserts at one index both survive, even with equal values. The level only settles the
    // order: the winner keeps index 2 and the other moves to 3. Two updates of one entry compete
    // instead, so the loser is voided. Insert 2 against Remove 2 keeps the insert and moves the
    // remove to 3, because the old entry has been pushed up. Most pairs appear in both orders, as
    // the local and remote roles are separate inputs to the table.
    RunCases({
        {"update 3 / insert 3", Up(kA, 3, XValue(9), kPrimary), In(kA, 3, 1, kServer), Becomes(Up(kA, 4, XValue(9), kPrimary)),
         Same()},
        {"update 3 / insert 4", Up(kA, 3, XValue(9), kPrimary), In(kA, 4, 1, kServer), Same(), Same()},
        {"insert 3 / update 3", In(kA, 3, 1, kServer), Up(kA, 3, XValue(9), kPrimary), Same(),
         Becomes(Up(kA, 4, XValue(9), kPrimary))},
        {"insert 2 / update 5", In(kA, 2, 1, kServer), Up(kA, 5, XValue(9), kPrimary), Same(),
         Becomes(Up(kA, 6, XValue(9), kPrimary))},
        {"insert 4 / update 3", In(kA, 4, 1, kServer), Up(kA, 3, XValue(9), kPrimary), Same(), Same()},
        {"update 3 / remove 3", Up(kA, 3, XValue(9), kPrimary), Rm(kA, 3, kServer), Void(), Same()},
        {"update 3 / remove 1", Up(kA, 3, XValue(9), kPrimary), Rm(kA, 1, kServer), Becomes(Up(kA, 2, XValue(9), kPrimary)),
         Same()},
        {"update 1 / remove 3", Up(kA, 1, XValue(9), kPrimary), Rm(kA, 3, kServer), Same(), Same()},
        {"remove 3 / update 3", Rm(kA, 3, kServer), Up(kA, 3, XValue(9), kPrimary), Same(), Void()},
        {"remove 1 / update 3", Rm(kA, 1, kServer), Up(kA, 3, XValue(9), kPrimary), Same(),
         Becomes(Up(kA, 2, XValue(9), kPrimary))},
        {"insert 2 / insert 2, remote wins", In(kA, 2, 1, kPrimary), In(kA, 2, 2, kServer),
         Becomes(In(kA, 3, 1, kPrimary)), Same()},
        {"insert 2 / insert 2, tie to local", In(kA, 2, 1, kPrimary), In(kA, 2, 1, kPrimary), Same(),
         Becomes(In(kA, 3, 1, kPrimary))},
        {"insert 4 / insert 2", In(kA, 4, 1, kServer), In(kA, 2, 2, kPrimary), Becomes(In(kA, 5, 1, kServer)), Same()},
        {"insert 2 / insert 4", In(kA, 2, 1, kServer), In(kA, 4, 2, kPrimary), Same(), Becomes(In(kA, 5, 2, kPrimary))},
        {"insert 2 / remove 2", In(kA, 2, 1, kServer), Rm(kA, 2, kPrimary), Same(), Becomes(Rm(kA, 3, kPrimary))},
        {"insert 2 / remove 1", In(kA, 2, 1, kServer), Rm(kA, 1, kPrimary), Becomes(In(kA, 1, 1, kServer)), Same()},
        {"remove 2 / insert 2", Rm(kA, 2, kServer), In(kA, 2, 1, kPrimary), Becomes(Rm(kA, 3, kServer)), Same()},
        {"remove 1 / insert 2", Rm(kA, 1, kServer), In(kA, 2, 1, kPrimary), Same(), Becomes(In(kA, 1, 1, kPrimary))},
        {"remove 5 / remove 5", Rm(kA, 5, kServer), Rm(kA, 5, kPrimary), Void(), Void()},
        {"remove 5 / remove 2", Rm(kA, 5, kServer), Rm(kA, 2, kPrimary), Becomes(Rm(kA, 4, kServer)), Same()},
        {"remove 2 / remove 5", Rm(kA, 2, kServer), Rm(kA, 5, kPrimary), Same(), Becomes(Rm(kA, 4, kPrimary))},
        {"update/update, equal values", Up(kA, 2, XValue(1), kServer), Up(kA, 2, XValue(1), kPrimary), Void(), Void()},
        {"update/update, remote wins", Up(kA, 2, XValue(1), kSecondary), Up(kA, 2, XValue(2), kPrimary), Void(), Same()},
        {"update/update, tie to local", Up(kA, 2, XValue(1), kPrimary), Up(kA, 2, XValue(2), kPrimary), Same(), Void()},
        {"update/update, other indices", Up(kA, 1, XValue(1), kPrimary), Up(kA, 2, XValue(2), kServer), Same(), Same()},
        {"other arrays", In(kA, 0, 1, kPrimary), Rm(kOther, 0, kServer), Same(), Same()},
        {"other arrays, inserts", In(kA, 0, 1, kPrimary), In(kOther, 0, 1, kServer), Same(), Same()},
        {"other arrays, removes", Rm(kA, 3, kPrimary), Rm(kOther, 0, kServer), Same(), Same()},

        // A deleted array, or one under a deleted element, takes no index operation.
        {"delete P / insert under P", De(kP, kPrimary, kUnderRoot), In(kA, 0, 1, kServer), Same(), Void()},
        {"delete A / update A", De(kA, kPrimary, kUnderP), Up(kA, 0, XValue(1), kServer), Same(), Void()},
        {"delete A / remove A", De(kA, kPrimary, kUnderP), Rm(kA, 0, kServer), Same(), Void()},
        {"remove A / delete A", Rm(kA, 0, kServer), De(kA, kPrimary, kUnderP), Void(), Same()},
        {"insert under P / delete P", In(kA, 0, 1, kServer), De(kP, kPrimary, kUnderRoot), Void(), Same()},
        {"update A / delete elsewhere", Up(kA, 0, XValue(1), kServer), De(kC, kPrimary, kUnderP), Same(), Same()},

        {"update/update of other value types", Up(kA, 2, XValue(1), kServer), Up(kA, 2, XValue(1.0f), kPrimary), Same(),
         Same(), true},
        // A peer's index at the end of the int range stays there instead of wrapping.
        {"insert at the int limit", In(kA, INT_MAX, 1, kPrimary), In(kA, 0, 1, kServer),
         Becomes(In(kA, INT_MAX, 1, kPrimary)), Same()},
    });
}

} // namespace
