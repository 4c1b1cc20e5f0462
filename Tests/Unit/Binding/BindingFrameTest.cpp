// The marshalling rules of the exported functions, called in-process as the managed
// runtime calls them: reports through the registered raisers, texts through the string
// callback, 8-bit enumerations, 32-bit bools, counted results and releases, upcasts,
// directors, and no C++ exception leaving an export.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Public/BoolElement.h"
#include "Public/DiscoveryClient.h"
#include "Public/Logger.h"
#include "Public/ObjectElement.h"
#include "Public/Session.h"
#include "Public/StringElement.h"
#include "Public/User.h"
#include "Public/XString.h"
#include "Support/BindingExports.h"
#include "Support/InMemoryConnection.h"
#include "Support/SyncTestNetwork.h"
#include "Support/TestLog.h"
#include "Unit/Binding/RecordedReports.h"

namespace
{

using Korvix::ref_ptr;

// ---- What the managed side would record ---------------------------------------------

using Korvix::Test::g_reports;
using Korvix::Test::RefCount;
using Korvix::Test::Report;

// Texts in the order KeepText received them. Handles are positions in this vector, so clearing it
// makes earlier handles meaningless.
std::vector<std::string> g_texts;
int g_textCallbackCalls = 0;

// Hands out the index of the text it was given, plus one, as the managed string's handle.
char* KeepText(const char* text)
{
    // The size is taken after the push, so the first text gets handle 1 and handle 0 stays free to
    // mean a null result.
    ++g_textCallbackCalls;
    g_texts.push_back(text);
    return reinterpret_cast<char*>(static_cast<uintptr_t>(g_texts.size()));
}

// Neither counts nor stores its text, so a test can tell from the fixed handle and the unchanged
// call count that this callback ran instead of KeepText.
char* OtherTextCallback(const char* text)
{
    return reinterpret_cast<char*>(static_cast<uintptr_t>(0xBEEF));
}

// Turns a handle back into its text. A null handle or one past the end gives "<no text>", so a
// wrong result fails a comparison instead of reading outside the vector.
std::string TextOfHandle(void* handle)
{
    const uintptr_t index = reinterpret_cast<uintptr_t>(handle);
    return index == 0 || index > g_texts.size() ? "<no text>" : g_texts[index - 1];
}

void RegisterAll()
{
    Korvix::Test::RegisterReportRecorders(KeepText);
}

// The exports take plain function pointers, which cannot carry a test's state, so the recorders
// write to globals that must be emptied before each test.
class BindingFrameTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_reports.clear();
        g_texts.clear();
        g_textCallbackCalls = 0;
        RegisterAll();
    }

    // Some tests replace the callbacks or set them to null. The registration is process-wide, so
    // it is put back here for whatever test runs next in the same process, including one outside
    // this fixture.
    void TearDown() override { RegisterAll(); }
};

// ---- Reports ---------------------------------------------------------------------------

TEST_F(BindingFrameTest, ANullTextIsReportedThroughTheNullArgumentRaiserAndTheOperationIsNotCalled)
{
    // All cases run while this config exists, so its address can be checked at the end to show
    // that the refused setter changed nothing.
    void* config = GW_EXPORT(new_ClientConfig)(0);
    struct Case
    {
        const char* what;
        std::function<bool()> call; // true when the result is the empty one
    };
    // The empty result depends on the return type: a null pointer, or 0 for a 32-bit bool.
    // Profile_BeginRange returns nothing, so its case yields true and rests on the report alone.
    const Case cases[] = {
        {"new_XString__SWIG_1", [] { return GW_EXPORT(new_XString__SWIG_1)(nullptr) == nullptr; }},
        {"ClientConfig_SetServerAddress",
         [config] { return GW_EXPORT(ClientConfig_SetServerAddress)(config, nullptr) == 0u; }},
        {"new_DiscoveredSystem (two null texts, one report)",
         [] { return GW_EXPORT(new_DiscoveredSystem)(nullptr, nullptr, 2) == nullptr; }},
        {"Profile_BeginRange", [] {
             GW_EXPORT(Profile_BeginRange)(nullptr);
             return true;
         }},
    };
    for (const Case& c : cases)
    {
        // Emptied for every case, so the size check below proves exactly one report per call, even
        // where two texts are null.
        g_reports.clear();
        EXPECT_TRUE(c.call()) << c.what;
        ASSERT_EQ(g_reports.size(), 1u) << c.what;
        // The recorder names a report by its raiser group and its position there; in SWIG's C#
        // order, position 1 of the argument group is ArgumentNullException.
        EXPECT_EQ(g_reports[0].kind, "argument 1") << c.what;
        EXPECT_EQ(g_reports[0].message, "null string") << c.what;
        EXPECT_FALSE(g_reports[0].hasParameter) << c.what;
    }
    // The address is still the default one, so the setter was not reached with the null text.
    EXPECT_EQ(TextOfHandle(GW_EXPORT(ClientConfig_GetServerAddress)(config)), "localhost");
    GW_EXPORT(delete_ClientConfig)(config);
}

// A reference parameter cannot be null in C++, so the export has to refuse the null reader before
// it forms the reference. Both the virtual and the explicit form are called, which gives the two
// reports expected below.
TEST_F(BindingFrameTest, ANullReaderIsReportedAndTheListenerIsNotCalled)
{
    static int calls = 0;
    // A lambda passed as a plain function pointer cannot capture, hence the static counter; it is
    // reset because a static keeps its value when the test is repeated in one process.
    calls = 0;
    void* listener = GW_EXPORT(new_NetworkConnectionListener)();
    GW_EXPORT(NetworkConnectionListener_director_connect)(listener, nullptr, nullptr, nullptr,
                                                          [](void*, void*) { ++calls; });
    GW_EXPORT(NetworkConnectionListener_OnMessageReceived)(listener, nullptr, nullptr);
    GW_EXPORT(NetworkConnectionListener_OnMessageReceivedSwigExplicitNetworkConnectionListener)(listener, nullptr,
                                                                                               nullptr);
    ASSERT_EQ(g_reports.size(), 2u);
    for (const Report& report : g_reports)
    {
        EXPECT_EQ(report.kind, "argument 1");
        EXPECT_EQ(report.message, "Korvix::NetworkInMessage & is null");
    }
    EXPECT_EQ(calls, 0);
    GW_EXPORT(delete_NetworkConnectionListener)(listener);
}

// Registers null in every raiser slot and for the string callback, then provokes the same errors
// as other tests. The exports must still return their empty results, since calling an empty slot
// would jump through a null pointer.
TEST_F(BindingFrameTest, AnEmptySlotIsNeverCalled)
{
    SWIGRegisterExceptionCallbacks_GatherwellClient(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
    SWIGRegisterExceptionArgumentCallbacks_GatherwellClient(nullptr, nullptr, nullptr);
    SWIGRegisterStringCallback_GatherwellClient(nullptr);

    EXPECT_EQ(GW_EXPORT(new_XString__SWIG_1)(nullptr), nullptr);
    EXPECT_EQ(GW_EXPORT(XString_GetLength)(nullptr), 0u);
    void* text = GW_EXPORT(new_XString__SWIG_1)("kept");
    // The text itself is valid here; the result is null because there is no callback to turn it
    // into a managed string.
    EXPECT_EQ(GW_EXPORT(XString_GetString)(text), nullptr);
    GW_EXPORT(delete_XString)(text);
}

// A released proxy passes null as its object. Using it is an error that must be reported, while
// deleting it again must do nothing, so that a second release stays silent.
TEST_F(BindingFrameTest, AReleasedObjectIsReportedAsANullReferenceExceptWhenReleasedAgain)
{
    EXPECT_EQ(GW_EXPORT(XString_GetLength)(nullptr), 0u);
    EXPECT_EQ(GW_EXPORT(ClientConfig_GetRole)(nullptr), 0);
    ASSERT_EQ(g_reports.size(), 2u);
    // Position 7 of the general raisers is NullReferenceException in SWIG's C# order. The message
    // carries the export's name, so the failing call can be found.
    EXPECT_EQ(g_reports[0].kind, "general 7");
    EXPECT_NE(g_reports[0].message.find("XString_GetLength"), std::string::npos);

    g_reports.clear();
    GW_EXPORT(delete_XString)(nullptr);
    GW_EXPORT(delete_Listener)(nullptr);
    GW_EXPORT(delete_Log)(nullptr);
    GW_EXPORT(delete_ClientConfig)(nullptr);
    EXPECT_TRUE(g_reports.empty());
}

// A C++ exception inside the library stops at the export, as a report through the
// general raiser; the lock it unwound through is free again.
TEST_F(BindingFrameTest, NoCppExceptionLeavesAnExport)
{
    class ThrowingWriter : public Korvix::LogWriter
    {
    public:
        void WriteLogEntry(Korvix::LogSeverity, const std::string& text) override
        {
            // Throws for this one text only, so the same writer can later show that logging works
            // again.
            if (text == "throw")
            {
                throw std::runtime_error("the writer failed");
            }
            lines.push_back(text);
        }
        std::vector<std::string> lines;
    };
    // Declared before the logger, so it is destroyed after it, and the logger never outlives its
    // writer.
    ThrowingWriter writer;
    ref_ptr<Korvix::Logger> logger(new Korvix::Logger());
    logger->SetWriter(&writer);

    EXPECT_NO_THROW(GW_EXPORT(Log_Info)("throw"));
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].kind, "general 0");
    // The report is made of the export's name, a colon and the exception's what() text.
    EXPECT_EQ(g_reports[0].message, "Log_Info: the writer failed");

    // If the exception had left the lock held, this call would block. The first line is missing
    // from the list because the writer threw before its push_back.
    GW_EXPORT(Log_Info)("after");
    EXPECT_EQ(writer.lines, std::vector<std::string>{"after"});
    logger->ClearWriter();
}

// ---- Texts -----------------------------------------------------------------------------

TEST_F(BindingFrameTest, TextResultsAreTheHandlesThatTheStringCallbackReturns)
{
    void* text = GW_EXPORT(new_XString__SWIG_1)("héllo");
    // The length counts UTF-8 bytes, not characters: the é takes two bytes, so five characters
    // give 6.
    EXPECT_EQ(GW_EXPORT(XString_GetLength)(text), 6u);
    void* handle = GW_EXPORT(XString_GetString)(text);
    EXPECT_EQ(TextOfHandle(handle), "héllo");
    EXPECT_EQ(g_textCallbackCalls, 1);

    // A later registration replaces the callback for later results.
    SWIGRegisterStringCallback_GatherwellClient(OtherTextCallback);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(GW_EXPORT(XString_GetString)(text)), 0xBEEFu);
    // Still 1, since the second result went to the other callback.
    EXPECT_EQ(g_textCallbackCalls, 1);
    GW_EXPORT(delete_XString)(text);

    void* system = GW_EXPORT(new_DiscoveredSystem)("host", "10.0.0.9", 2);
    // The system was created while the other callback was registered, yet its texts arrive through
    // KeepText: the callback is looked up when a result is returned, not when the object is made.
    SWIGRegisterStringCallback_GatherwellClient(KeepText);
    EXPECT_EQ(TextOfHandle(GW_EXPORT(DiscoveredSystem_GetName)(system)), "host");
    EXPECT_EQ(TextOfHandle(GW_EXPORT(DiscoveredSystem_GetAddress)(system)), "10.0.0.9");
    GW_EXPORT(delete_DiscoveredSystem)(system);
}

// Unlike a null char text, a null XString object is a legal argument: it compares as unequal and
// raises nothing.
TEST_F(BindingFrameTest, AnXStringArgumentThatIsNullIsAnEmptyReferenceWithoutAReport)
{
    void* text = GW_EXPORT(new_XString__SWIG_1)("a");
    EXPECT_EQ(GW_EXPORT(XString_IsEqual)(text, nullptr), 0u);
    // A separate object with the same characters, so the result of 1 shows that contents are
    // compared, not pointers.
    void* same = GW_EXPORT(new_XString__SWIG_1)("a");
    EXPECT_EQ(GW_EXPORT(XString_IsEqual)(text, same), 1u);
    EXPECT_TRUE(g_reports.empty());
    GW_EXPORT(delete_XString)(text);
    GW_EXPORT(delete_XString)(same);
}

// ---- Enumerations and bools ------------------------------------------------------------

TEST_F(BindingFrameTest, EightBitEnumerationsAreCutOnTheWayInAndWidenedOnTheWayOut)
{
    struct Case
    {
        int role;
        int expected;
    };
    // Just the low 8 bits survive, and they widen without a sign: 256 is 0x100 and gives 0, 257
    // gives 1, and -1 becomes 0xFF and comes back as 255.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{256, 0}, Case{257, 1}, Case{-1, 255}})
    {
        void* config = GW_EXPORT(new_ClientConfig)(c.role);
        EXPECT_EQ(GW_EXPORT(ClientConfig_GetRole)(config), c.expected) << c.role;
        GW_EXPORT(delete_ClientConfig)(config);
    }

    void* system = GW_EXPORT(new_DiscoveredSystem)("host", "10.0.0.9", 258);
    EXPECT_EQ(GW_EXPORT(DiscoveredSystem_GetRole)(system), 2);
    GW_EXPORT(delete_DiscoveredSystem)(system);

    static std::vector<int> severities;
    severities.clear();
    void* writer = GW_EXPORT(new_LogWriter)();
    GW_EXPORT(LogWriter_director_connect)(writer, [](int severity, char*) { severities.push_back(severity); });
    // 0x102 keeps its low byte, so the callback sees 2. The cut therefore applies on the way to a
    // director as well.
    GW_EXPORT(LogWriter_WriteLogEntry)(writer, 0x102, "cut");
    GW_EXPORT(LogWriter_WriteLogEntry)(writer, 1, "warning");
    EXPECT_EQ(severities, (std::vector<int>{2, 1}));
    GW_EXPORT(delete_LogWriter)(writer);
}

TEST_F(BindingFrameTest, BoolsCrossAs32BitValuesAndAnyNonZeroArgumentIsTrue)
{
    void* config = GW_EXPORT(new_ClientConfig)(0);
    // The low byte of 0x100 is zero, so an export that narrowed the argument to 8 bits would read
    // false. It has to compare the whole value with zero.
    GW_EXPORT(ClientConfig_SetProfilerEnabled)(config, 0x100);
    // The result is exactly 1, whatever the argument's other bits were.
    EXPECT_EQ(GW_EXPORT(ClientConfig_GetProfilerEnabled)(config), 1u);
    GW_EXPORT(ClientConfig_SetProfilerEnabled)(config, 0);
    EXPECT_EQ(GW_EXPORT(ClientConfig_GetProfilerEnabled)(config), 0u);
    GW_EXPORT(delete_ClientConfig)(config);
}

// ---- Counted objects -------------------------------------------------------------------

TEST_F(BindingFrameTest, EveryCountedResultCarriesOneReferenceThatItsDeleteReleases)
{
    void* text = GW_EXPORT(new_XString__SWIG_1)("counted");
    EXPECT_EQ(RefCount(text), 1);
    // The second reference keeps the object alive past the delete below, which is what allows its
    // count to be read afterwards: 1, then 2, then 1 again.
    ref_ptr<Korvix::XString> held(static_cast<Korvix::XString*>(text));
    EXPECT_EQ(RefCount(text), 2);
    GW_EXPORT(delete_XString)(text);
    EXPECT_EQ(RefCount(text), 1);

    void* settings = GW_EXPORT(new_Settings)();
    void* first = GW_EXPORT(Settings_GetServerAddress)(settings);
    // Measured relative to this value, because the settings object may hold references of its own
    // to the same string.
    const int before = RefCount(first);
    void* second = GW_EXPORT(Settings_GetServerAddress)(settings);
    EXPECT_EQ(first, second);
    // Both calls return the same object, but each result owns a reference, so each needs its own
    // delete.
    EXPECT_EQ(RefCount(first), before + 1);
    GW_EXPORT(delete_XString)(second);
    EXPECT_EQ(RefCount(first), before);
    GW_EXPORT(delete_XString)(first);
    GW_EXPORT(delete_Settings)(settings);

    void* receipt = GW_EXPORT(new_Receipt)();
    EXPECT_EQ(RefCount(receipt), 1);
    GW_EXPORT(Receipt_Clear)(receipt);
    GW_EXPORT(delete_Receipt)(receipt);
}

// Follows one element through creation, lookup, cast and release, comparing its reference count
// with a baseline at every stage.
TEST_F(BindingFrameTest, ElementResultsAndArgumentsFollowTheReferenceRules)
{
    Korvix::Test::SyncParticipant participant(Korvix::MessageID::SyncData, Korvix::Sync::AuthorityLevel::PrimaryClient,
                                              "A", 1);
    ref_ptr<Korvix::ObjectElement> root = participant.Root();
    void* name = GW_EXPORT(new_XString__SWIG_1)("flag");
    // The 7 is the initial value passed as a 32-bit bool; any non-zero number is true, so the
    // element reads back as 1.
    void* flag = GW_EXPORT(ObjectElement_CreateBoolElement)(root.get(), name, 7);
    ASSERT_NE(flag, nullptr);
    // The baseline includes the reference behind the flag handle besides those the tree keeps, so
    // the checks below compare against it rather than a fixed number.
    const int held = RefCount(flag);
    EXPECT_EQ(GW_EXPORT(BoolElement_GetValue)(flag), 1u);

    // A null (+1) result touches no count; a cast of the wrong type is null.
    void* unknown = GW_EXPORT(new_XString__SWIG_1)("unknown");
    EXPECT_EQ(GW_EXPORT(ObjectElement_GetElement__SWIG_1)(root.get(), unknown), nullptr);
    EXPECT_EQ(GW_EXPORT(ObjectElement_GetElement__SWIG_1)(root.get(), nullptr), nullptr);
    EXPECT_EQ(GW_EXPORT(IntElement_Cast)(flag), nullptr);
    EXPECT_EQ(GW_EXPORT(BoolElement_Cast)(nullptr), nullptr);
    EXPECT_EQ(RefCount(flag), held);

    // Two results of the same call are two references.
    void* again = GW_EXPORT(ObjectElement_GetElement__SWIG_1)(root.get(), name);
    // The cast returns the same pointer with a reference of its own, so the lookup and the cast
    // together raise the count by 2.
    void* cast = GW_EXPORT(BoolElement_Cast)(again);
    EXPECT_EQ(cast, flag);
    EXPECT_EQ(RefCount(flag), held + 2);
    // Releasing through the base type's delete and through the derived type's delete lowers the
    // same count, which brings it back to the baseline.
    GW_EXPORT(delete_Element)(again);
    GW_EXPORT(delete_BoolElement)(cast);
    EXPECT_EQ(RefCount(flag), held);

    // An object element with no owner: the short form is the long one with a null owner.
    void* group = GW_EXPORT(new_XString__SWIG_1)("group");
    void* type = GW_EXPORT(new_XString__SWIG_1)("Group");
    void* object = GW_EXPORT(ObjectElement_CreateObjectElement__SWIG_1)(root.get(), group, type);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(GW_EXPORT(ObjectElement_GetOwnerID)(object), -1);

    // Upcasts hand back the pointer they are given, null included.
    EXPECT_EQ(GW_EXPORT(BoolElement_SWIGUpcast)(flag), flag);
    EXPECT_EQ(GW_EXPORT(ObjectElement_SWIGUpcast)(object), object);
    EXPECT_EQ(GW_EXPORT(StringElement_SWIGUpcast)(nullptr), nullptr);
    EXPECT_EQ(GW_EXPORT(Element_GetElementType)(object), 7);

    GW_EXPORT(delete_ObjectElement)(object);
    GW_EXPORT(delete_BoolElement)(flag);
    for (void* text : {name, unknown, group, type})
    {
        GW_EXPORT(delete_XString)(text);
    }
}

// ---- Directors -------------------------------------------------------------------------

TEST_F(BindingFrameTest, ADirectorHandsEachCountedArgumentOverWithAReferenceAndNullAsNull)
{
    static std::vector<void*> received;
    received.clear();
    void* listener = GW_EXPORT(new_SessionManagerListener)();
    GW_EXPORT(SessionManagerListener_director_connect)(
        listener, nullptr, nullptr, nullptr, nullptr,
        [](void* session, void* user) {
            received.push_back(session);
            received.push_back(user);
        },
        nullptr, nullptr, nullptr, nullptr);

    void* user = GW_EXPORT(new_XString__SWIG_1)("stands in for a counted object");
    const int before = RefCount(user);
    // The null session must reach the callback as null, without a reference being taken on it.
    GW_EXPORT(SessionManagerListener_OnUserJoinedSession)(listener, nullptr, user);
    ASSERT_EQ(received, (std::vector<void*>{nullptr, user}));
    EXPECT_EQ(RefCount(user), before + 1);
    // The receiver owns the reference it was handed and has to release it. The test's own
    // reference from creation is released at the end.
    GW_EXPORT(delete_XString)(received[1]);

    // The explicit form runs the interface's own operation, never the callback.
    received.clear();
    static int failed = 0;
    void* sessionListener = GW_EXPORT(new_SessionListener)();
    GW_EXPORT(SessionListener_director_connect)(sessionListener, nullptr, nullptr, [] { ++failed; }, nullptr);
    // Managed code uses this form to call the base implementation from an override; going through
    // the callback would make such an override call itself forever.
    GW_EXPORT(SessionListener_OnJoinFailedSwigExplicitSessionListener)(sessionListener);
    EXPECT_EQ(failed, 0);
    GW_EXPORT(SessionListener_OnJoinFailed)(sessionListener);
    EXPECT_EQ(failed, 1);
    // A second connect replaces every callback; null turns one back to its default.
    GW_EXPORT(SessionListener_director_connect)(sessionListener, nullptr, nullptr, nullptr, nullptr);
    GW_EXPORT(SessionListener_OnJoinFailed)(sessionListener);
    EXPECT_EQ(failed, 1);

    EXPECT_EQ(GW_EXPORT(SessionListener_SWIGUpcast)(sessionListener), sessionListener);
    GW_EXPORT(delete_SessionListener)(sessionListener);
    GW_EXPORT(delete_SessionManagerListener)(listener);
    GW_EXPORT(delete_XString)(user);
}

// The listener is deleted while still registered. The root outlives it, so an entry left in the
// root's list would point to freed memory.
TEST_F(BindingFrameTest, ADeletedListenerDirectorLeavesTheListsItWasIn)
{
    Korvix::Test::SyncParticipant participant(Korvix::MessageID::SyncData, Korvix::Sync::AuthorityLevel::PrimaryClient,
                                              "A", 1);
    ref_ptr<Korvix::ObjectElement> root = participant.Root();
    void* listener = GW_EXPORT(new_ObjectElementListener)();
    root->AddListener(static_cast<Korvix::ObjectElementListener*>(listener));
    // Listener_IsRegistered belongs to the base type and expects a base pointer, so the listener
    // is upcast first, as a managed proxy does.
    void* base = GW_EXPORT(ObjectElementListener_SWIGUpcast)(listener);
    EXPECT_EQ(GW_EXPORT(Listener_IsRegistered)(base), 1u);
    GW_EXPORT(delete_ObjectElementListener)(listener);

    // A listener that was added nowhere reports 0, which shows that the 1 above came from
    // AddListener.
    void* plain = GW_EXPORT(new_Listener)();
    EXPECT_EQ(GW_EXPORT(Listener_IsRegistered)(plain), 0u);
    GW_EXPORT(delete_Listener)(plain);
}

// A log writer that logs from inside its callback does not reach itself again: the line
// goes to standard error, and nothing deadlocks.
TEST_F(BindingFrameTest, ALineLoggedFromInsideTheLogWriterGoesToStandardError)
{
    static int lines = 0;
    lines = 0;
    void* writer = GW_EXPORT(new_LogWriter)();
    GW_EXPORT(LogWriter_director_connect)(writer, [](int, char* text) {
        ++lines;
        GW_EXPORT(Log_Warning)("logged by the writer itself");
    });
    ref_ptr<Korvix::Logger> logger(new Korvix::Logger());
    logger->SetWriter(static_cast<Korvix::LogWriter*>(writer));

    // Capturing has to start before the first log call, since the nested warning is written to
    // standard error while that call is still running.
    testing::internal::CaptureStderr();
    GW_EXPORT(Log_Info)("outer line");
    GW_EXPORT(Log_Info)(nullptr);
    const std::string stderrText = testing::internal::GetCapturedStderr();
    // One call for the outer line. The nested warning does not come back to the writer, and the
    // null text does not reach it either.
    EXPECT_EQ(lines, 1);
    EXPECT_NE(stderrText.find("logged by the writer itself"), std::string::npos);

    // The logger has to let go of the writer before the writer is deleted, as it would otherwise
    // keep a dangling pointer.
    logger->ClearWriter();
    GW_EXPORT(delete_LogWriter)(writer);
}

// Null objects that an operation requires are refused at the export with an error line,
// where the operation itself would fail an assertion and end the process.
TEST_F(BindingFrameTest, ANullObjectThatAnOperationRequiresIsRefusedWithAnErrorLine)
{
    // Refusals are written to the log rather than to the raisers, so the test needs a logger that
    // records its lines.
    Korvix::Test::ScopedTestLogger log;
    auto pair = Korvix::Test::InMemoryConnection::CreatePair(true);
    // A raw pointer that holds no reference; the pair has to stay in scope for as long as it is
    // used.
    void* connection = pair.first.get();
    void* message = GW_EXPORT(NetworkConnection_CreateMessage)(connection, 200);
    ASSERT_NE(message, nullptr);
    unsigned char buffer[4] = {};
    struct Case
    {
        const char* what;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"NetworkConnection_Send", [&] { GW_EXPORT(NetworkConnection_Send__SWIG_4)(connection, nullptr); }},
        {"NetworkConnection_SendTo", [&] { GW_EXPORT(NetworkConnection_SendTo__SWIG_4)(connection, nullptr, 0, nullptr); }},
        {"NetworkConnection_Broadcast", [&] { GW_EXPORT(NetworkConnection_Broadcast__SWIG_4)(connection, nullptr); }},
        {"NetworkConnection_ReturnMessage", [&] { GW_EXPORT(NetworkConnection_ReturnMessage)(connection, nullptr); }},
        {"NetworkOutMessage_WriteArray", [&] { GW_EXPORT(NetworkOutMessage_WriteArray)(message, nullptr, 4); }},
    };
    for (const Case& c : cases)
    {
        // Counted before and after, because the match is by fragment: "NetworkConnection_Send" is
        // also found in a line about NetworkConnection_SendTo. The difference must be exactly one
        // new line of severity 2.
        const size_t before = log.Writer().Count(c.what, 2);
        c.call();
        EXPECT_EQ(log.Writer().Count(c.what, 2), before + 1) << c.what;
    }
    // With the bytes present the same calls go through.
    GW_EXPORT(NetworkOutMessage_WriteArray)(message, buffer, sizeof(buffer));
    GW_EXPORT(NetworkConnection_Send__SWIG_4)(connection, message);
    // None of the calls, refused or accepted, may raise a managed exception.
    EXPECT_TRUE(g_reports.empty());
    GW_EXPORT(delete_NetworkOutMessage)(message);
}

// Managed code compares against these values, so they must cross unchanged: the signed one is -1,
// and the unsigned ones have all 64 bits set, which is 18446744073709551615.
TEST_F(BindingFrameTest, TheConstants)
{
    EXPECT_EQ(GW_EXPORT(kInvalidXGuid_get)(), -1);
    EXPECT_EQ(GW_EXPORT(kInvalidSocketID_get)(), ~0ull);
    EXPECT_EQ(GW_EXPORT(kInvalidConnectionGUID_get)(), ~0ull);
}

} // namespace
