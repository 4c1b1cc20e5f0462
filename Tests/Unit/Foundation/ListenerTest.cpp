// ctest: labels=unit,tsan
#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Public/Callback.h"
#include "Public/Listener.h"
#include "Public/ListenerList.h"
#include "Public/Receipt.h"

namespace Korvix
{
namespace
{

// A counted object that records its destruction into a flag the test owns.
class Tracked : public AtomicRefCounted
{
public:
    // The flag is optional; when given, it must outlive the object, which writes it from its
    // destructor.
    explicit Tracked(bool* destroyed = nullptr) : m_destroyed(destroyed) {}
    ~Tracked() override
    {
        if (m_destroyed != nullptr)
        {
            *m_destroyed = true;
        }
    }

    void Add(int value) { m_sum += value; }
    void AddPair(int a, int b) { m_sum += a * b; }
    int Sum() const { return m_sum; }

private:
    bool* m_destroyed;
    int m_sum = 0;
};

// The methods have empty bodies, so a listener overrides only the events it needs.
class EventListener : public Listener
{
public:
    virtual void OnEvent(int value) {}
    virtual void OnObject(const ref_ptr<Tracked>& object) {}
};

typedef ListenerList<EventListener> EventList;

// Appends its name to a shared log on every call, then runs an optional action.
class NamedListener : public EventListener
{
public:
    // Keeps the log by pointer, so the log must outlive the calls. Null is acceptable only for a
    // listener that never receives OnEvent.
    NamedListener(std::string name, std::vector<std::string>* log) : m_name(std::move(name)), m_log(log) {}

    void OnEvent(int value) override
    {
        // Logged before the action runs, because the action may destroy this listener and its
        // members.
        m_log->push_back(m_name);
        if (m_action)
        {
            // Runs a local copy: an action that destroys this listener also destroys m_action,
            // which must not happen to the function being executed. Nothing after the call touches
            // a member.
            std::function<void()> action = m_action;
            action();
        }
    }

    // Stores the bare address for comparison only, so recording an object adds no reference to it.
    void OnObject(const ref_ptr<Tracked>& object) override { m_objects.push_back(object.get()); }

    void SetAction(std::function<void()> action) { m_action = std::move(action); }
    const std::vector<Tracked*>& Objects() const { return m_objects; }

private:
    std::string m_name;
    std::vector<std::string>* m_log;
    std::function<void()> m_action;
    std::vector<Tracked*> m_objects;
};

// Clears the log first, so the result holds the names from this one pass in call order.
std::vector<std::string> Pass(const ref_ptr<EventList>& list, std::vector<std::string>* log)
{
    log->clear();
    list->NotifyListeners(&EventListener::OnEvent, 1);
    return *log;
}

typedef std::vector<std::string> Names;

TEST(RegistrationKeyTest, FirstKeysOfTheProcessAreZeroThenOne)
{
    // Checked in a fresh process, where nothing has registered yet.
    EXPECT_EXIT(
        {
            const unsigned int first = GetNewRegistrationKey();
            const unsigned int second = GetNewRegistrationKey();
            std::exit(first == 0 && second == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The outer vector gets its full size before the threads start, and each thread appends only to
// its own element, so the test needs no lock. Only the key generator is shared.
TEST(RegistrationKeyTest, KeysTakenOnManyThreadsAreUnique)
{
    const int kThreads = 4;
    const int kKeysPerThread = 5000;
    std::vector<std::vector<unsigned int>> keys(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // The index is captured by value because the loop goes on changing t while the threads
        // run.
        threads.emplace_back([&keys, t] {
            for (int i = 0; i < kKeysPerThread; ++i)
            {
                keys[t].push_back(GetNewRegistrationKey());
            }
        });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }

    std::set<unsigned int> all;
    for (const std::vector<unsigned int>& perThread : keys)
    {
        all.insert(perThread.begin(), perThread.end());
    }
    // A repeated key would collapse in the set and leave fewer than 4 × 5000 = 20000 entries.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kKeysPerThread));
}

TEST(ListenerListTest, NotifiesFromLastRegisteredToFirstAndIgnoresDuplicates)
{
    std::vector<std::string> log;
    NamedListener a("A", &log), b("B", &log), c("C", &log);
    ref_ptr<EventList> list = EventList::Create();

    list->AddListener(&a);
    list->AddListener(&b);
    list->AddListener(&c);
    // Adding B again neither raises the count nor moves B to the end, and the null on the next
    // line is ignored, so the pass still gives C, B, A.
    list->AddListener(&b);
    list->AddListener(nullptr);

    EXPECT_EQ(list->GetListenerCount(), 3);
    EXPECT_EQ(Pass(list, &log), (Names{"C", "B", "A"}));
}

TEST(ListenerListTest, ListenerInTwoListsHoldsTwoRegistrationsAndLeavesBothWhenDestroyed)
{
    std::vector<std::string> log;
    ref_ptr<EventList> first = EventList::Create();
    ref_ptr<EventList> second = EventList::Create();
    NamedListener stays("S", &log);
    first->AddListener(&stays);
    {
        NamedListener leaves("L", &log);
        first->AddListener(&leaves);
        // The counts that follow are one for the local variable plus one per registration: 1 + 2
        // for first and 1 + 1 for second.
        second->AddListener(&leaves);
        // Each registration's receipt holds the list it undoes.
        EXPECT_EQ(first->GetRefCount(), 3);
        EXPECT_EQ(second->GetRefCount(), 2);
    }

    // Leaving the block destroyed L, whose receipts undid both registrations and gave up their
    // references to the lists.
    EXPECT_EQ(first->GetListenerCount(), 1);
    EXPECT_EQ(second->GetListenerCount(), 0);
    EXPECT_EQ(first->GetRefCount(), 2);
    EXPECT_EQ(second->GetRefCount(), 1);
    EXPECT_EQ(Pass(first, &log), (Names{"S"}));
    EXPECT_EQ(Pass(second, &log), Names{});
}

TEST(ListenerListTest, RemoveListenerDisarmsTheReceiptWithoutCallingBack)
{
    std::vector<std::string> log;
    ref_ptr<EventList> first = EventList::Create();
    ref_ptr<EventList> second = EventList::Create();
    NamedListener listener("L", &log);
    first->AddListener(&listener);
    second->AddListener(&listener);

    // Ends one of two registrations: the listener still counts as registered through second, while
    // first is held only by its local variable again.
    first->RemoveListener(&listener);
    EXPECT_TRUE(listener.IsRegistered());
    EXPECT_EQ(first->GetListenerCount(), 0);
    EXPECT_EQ(first->GetRefCount(), 1);

    second->RemoveListener(&listener);
    EXPECT_FALSE(listener.IsRegistered());

    // Removing again, or a listener that was never added, changes nothing.
    NamedListener stranger("X", &log);
    second->RemoveListener(&listener);
    second->RemoveListener(&stranger);
    second->RemoveListener(nullptr);
    EXPECT_EQ(second->GetListenerCount(), 0);

    // Registering again works as the first time.
    first->AddListener(&listener);
    EXPECT_EQ(Pass(first, &log), (Names{"L"}));
}

TEST(ListenerListTest, UnregisterAllLeavesEveryList)
{
    std::vector<std::string> log;
    ref_ptr<EventList> lists[3] = {EventList::Create(), EventList::Create(), EventList::Create()};
    NamedListener listener("L", &log);
    for (const ref_ptr<EventList>& list : lists)
    {
        list->AddListener(&listener);
    }

    // Works from the listener's side, without naming the lists; each receipt undoes its own
    // registration and releases its list.
    listener.UnregisterAll();

    EXPECT_FALSE(listener.IsRegistered());
    // Iterates by reference on purpose, since a copied ref_ptr would raise the reference count
    // checked below to 2.
    for (const ref_ptr<EventList>& list : lists)
    {
        EXPECT_EQ(list->GetListenerCount(), 0);
        EXPECT_EQ(list->GetRefCount(), 1);
    }
}

TEST(ListenerListTest, ListOutlivesItsOwnerWhileListenersAreRegistered)
{
    std::vector<std::string> log;
    std::unique_ptr<NamedListener> a(new NamedListener("A", &log));
    std::unique_ptr<NamedListener> b(new NamedListener("B", &log));
    ref_ptr<EventList> list = EventList::Create();
    // A plain pointer to look at the list with after the owner's reference is gone. It is valid
    // only while a or b is still registered.
    EventList* raw = list.get();
    list->AddListener(a.get());
    list->AddListener(b.get());

    // From here the two receipts alone keep the list alive, hence a reference count of 2.
    list = nullptr;
    EXPECT_EQ(raw->GetRefCount(), 2);
    EXPECT_EQ(raw->GetListenerCount(), 2);

    // The last listener to go frees the list; the sanitizer build checks the order.
    a.reset();
    EXPECT_EQ(raw->GetRefCount(), 1);
    // Drops the last receipt while it is removing the listener from that same list, so the list
    // must not be freed before the removal is done. The plain pointer must not be used after this.
    b.reset();
}

// An owner that goes lets go of its listeners: each is registered nowhere after it, the
// list is no longer held by their receipts, and a pass in progress calls none of the rest.
TEST(ListenerListTest, RemoveAllListenersLetsEveryListenerGoAlsoDuringAPass)
{
    std::vector<std::string> log;
    NamedListener a("A", &log), b("B", &log), c("C", &log);
    ref_ptr<EventList> list = EventList::Create();
    ref_ptr<EventList> other = EventList::Create();
    for (NamedListener* listener : {&a, &b, &c})
    {
        list->AddListener(listener);
    }
    other->AddListener(&b);

    // C is visited first because it was registered last, so its action empties the list while B
    // and A are still to be called; neither may be reached.
    c.SetAction([&list] { list->RemoveAllListeners(); });
    EXPECT_EQ(Pass(list, &log), (Names{"C"}));
    EXPECT_EQ(list->GetListenerCount(), 0);
    // No receipt still holds the list, and the finished pass has left no reference of its own.
    EXPECT_EQ(list->GetRefCount(), 1);
    EXPECT_FALSE(a.IsRegistered());
    EXPECT_FALSE(c.IsRegistered());
    // Its registration elsewhere stays.
    EXPECT_TRUE(b.IsRegistered());
    EXPECT_EQ(Pass(other, &log), (Names{"B"}));
    EXPECT_EQ(Pass(list, &log), (Names{}));
}

TEST(ListenerListTest, CopyOfARegisteredListenerIsRegisteredNowhere)
{
    std::vector<std::string> log;
    ref_ptr<EventList> list = EventList::Create();
    NamedListener original("O", &log);
    list->AddListener(&original);
    {
        // The copy starts without registrations. If it shared the receipts, destroying it at the
        // end of the block could disturb the original's place in the list.
        NamedListener copy(original);
        EXPECT_FALSE(copy.IsRegistered());
    }
    EXPECT_TRUE(original.IsRegistered());
    EXPECT_EQ(Pass(list, &log), (Names{"O"}));
}

// What one listener does during its call, and who is called in that pass and the next.
struct MutationCase
{
    const char* name;
    // Acts from inside B's call; listeners are A, B, C in registration order, so a pass
    // visits C, then B, then A. D is an extra listener that is not registered at first.
    std::function<void(const ref_ptr<EventList>&, std::unique_ptr<NamedListener>* abcd)> action;
    // These are call orders, from the last registered to the first. The second pass names each
    // listener still registered exactly once, because its size also serves as the expected
    // listener count.
    Names firstPass;
    Names secondPass;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MutationCase& c, std::ostream* os)
{
    *os << c.name;
}

class ListenerListMutationTest : public ::testing::TestWithParam<MutationCase>
{
};

TEST_P(ListenerListMutationTest, PassVisitsEachRemainingListenerOnce)
{
    const MutationCase& param = GetParam();
    std::vector<std::string> log;
    std::unique_ptr<NamedListener> listeners[4] = {
        std::unique_ptr<NamedListener>(new NamedListener("A", &log)),
        std::unique_ptr<NamedListener>(new NamedListener("B", &log)),
        std::unique_ptr<NamedListener>(new NamedListener("C", &log)),
        std::unique_ptr<NamedListener>(new NamedListener("D", &log))};
    ref_ptr<EventList> list = EventList::Create();
    for (int i = 0; i < 3; ++i)
    {
        list->AddListener(listeners[i].get());
    }

    // B is called again in the second pass in some cases, and the action must run only in the
    // first.
    bool acted = false;
    // The captures by reference are sound because every pass ends before these locals go.
    listeners[1]->SetAction([&] {
        if (!acted)
        {
            acted = true;
            param.action(list, listeners);
        }
    });

    EXPECT_EQ(Pass(list, &log), param.firstPass);
    EXPECT_EQ(Pass(list, &log), param.secondPass);
    EXPECT_EQ(list->GetListenerCount(), static_cast<int>(param.secondPass.size()));
}

// The list is A, B, C at indices 0 to 2 and is walked downwards. When B, at index 1, removes A, B
// itself moves to index 0, the next one due, and would be called twice without correction. A
// listener added during the pass, such as D, waits for the next pass and is then called first.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerListMutationTest,
    ::testing::Values(
        MutationCase{"AddDuringPass",
                     [](const ref_ptr<EventList>& list, std::unique_ptr<NamedListener>* l) { list->AddListener(l[3].get()); },
                     {"C", "B", "A"},
                     {"D", "C", "B", "A"}},
        MutationCase{"RemoveSelf",
                     [](const ref_ptr<EventList>& list, std::unique_ptr<NamedListener>* l) { list->RemoveListener(l[1].get()); },
                     {"C", "B", "A"},
                     {"C", "A"}},
        MutationCase{"DestroySelf", [](const ref_ptr<EventList>&, std::unique_ptr<NamedListener>* l) { l[1].reset(); },
                     {"C", "B", "A"},
                     {"C", "A"}},
        MutationCase{"RemoveAlreadyCalled",
                     [](const ref_ptr<EventList>& list, std::unique_ptr<NamedListener>* l) { list->RemoveListener(l[2].get()); },
                     {"C", "B", "A"},
                     {"B", "A"}},
        // Without care, removing a listener that has still to be called shifts the others
        // down and calls one of them twice.
        MutationCase{"RemoveNotYetCalled",
                     [](const ref_ptr<EventList>& list, std::unique_ptr<NamedListener>* l) { list->RemoveListener(l[0].get()); },
                     {"C", "B"},
                     {"C", "B"}},
        MutationCase{"DestroyNotYetCalled", [](const ref_ptr<EventList>&, std::unique_ptr<NamedListener>* l) { l[0].reset(); },
                     {"C", "B"},
                     {"C", "B"}},
        MutationCase{"RemoveAllOthers",
                     [](const ref_ptr<EventList>& list, std::unique_ptr<NamedListener>* l) {
                         l[0].reset();
                         l[2].reset();
                         list->RemoveListener(l[1].get());
                         // D is now the only entry, at index 0, where the pass would go next after
                         // B at index 1. It must still not be called, so the first pass stays C,
                         // B.
                         list->AddListener(l[3].get());
                     },
                     {"C", "B"},
                     {"D"}}),
    [](const ::testing::TestParamInfo<MutationCase>& info) { return std::string(info.param.name); });

// B is registered last and so called first, and its action removes all references to the list that
// this test or its listeners hold. The pass therefore has to keep the list alive itself until it
// returns, and must then stop without calling A.
TEST(ListenerListTest, ListenerMayDropTheLastReferenceToTheListDuringAPass)
{
    std::vector<std::string> log;
    ref_ptr<EventList> list = EventList::Create();
    NamedListener first("A", &log);
    NamedListener second("B", &log);
    list->AddListener(&first);
    list->AddListener(&second);
    second.SetAction([&] {
        // Leaves the two receipts as holders; the two UnregisterAll calls then release those as
        // well.
        list = nullptr;
        second.UnregisterAll();
        first.UnregisterAll();
    });

    list->NotifyListeners(&EventListener::OnEvent, 1);
    EXPECT_EQ(log, (Names{"B"}));
    EXPECT_FALSE(first.IsRegistered());
}

TEST(ListenerListTest, ArgumentsAreConvertedToTheParameterTypeForEachCall)
{
    std::vector<std::string> log;
    NamedListener a("A", &log), b("B", &log);
    ref_ptr<EventList> list = EventList::Create();
    list->AddListener(&a);
    list->AddListener(&b);

    bool destroyed = false;
    Tracked* object = new Tracked(&destroyed);
    {
        ref_ptr<Tracked> holder(object);
        // A raw pointer becomes a counted reference for each call.
        list->NotifyListeners(&EventListener::OnObject, object);
        // The references made for the two calls are gone again, which leaves only the holder.
        EXPECT_EQ(object->GetRefCount(), 1);
    }
    EXPECT_TRUE(destroyed);
    // The object is already destroyed here; only addresses are compared, nothing is read through
    // them.
    EXPECT_EQ(a.Objects(), std::vector<Tracked*>{object});
    EXPECT_EQ(b.Objects(), std::vector<Tracked*>{object});
}

TEST(ListenerListTest, NotifyListenerReachesOneIndexAndSkipsIndicesOutsideTheList)
{
    std::vector<std::string> log;
    NamedListener a("A", &log), b("B", &log);
    ref_ptr<EventList> list = EventList::Create();
    list->AddListener(&a);
    list->AddListener(&b);

    // Indices follow the order of registration, so 1 is B. 2 lies just past the end and -1 before
    // the start, and both are skipped silently.
    list->NotifyListener(1, &EventListener::OnEvent, 7);
    list->NotifyListener(2, &EventListener::OnEvent, 7);
    list->NotifyListener(-1, &EventListener::OnEvent, 7);
    EXPECT_EQ(log, (Names{"B"}));
}

// A registry with one listener slot, as the single-listener registries build it.
class SingleSlotRegistry : public AtomicRefCounted
{
public:
    // Refuses a second listener without touching its registrations. It takes a counted reference
    // to this, so the registry must already be owned by a ref_ptr; otherwise releasing the receipt
    // could destroy it.
    bool Register(EventListener* listener)
    {
        if (m_listener != nullptr)
        {
            return false;
        }
        m_listener = listener;
        // The receipt holds the registry and remembers the listener, so its last release calls
        // Unregister with that listener. This is how destroying the listener empties the slot.
        ref_ptr<RegistrationReceipt> receipt =
            CreateRegistrationReceipt(ref_ptr<SingleSlotRegistry>(this), &SingleSlotRegistry::Unregister, listener);
        // The key goes along with the receipt so that DeleteRegistration can later find this one
        // record.
        listener->AddRegistration(receipt, receipt->GetKey());
        return true;
    }
    void Unregister(EventListener* listener)
    {
        // Counted so that a test can tell one undo from a repeated one, which the cleared pointer
        // alone would not show.
        ++m_unregisterCalls;
        m_listener = nullptr;
    }

    EventListener* m_listener = nullptr;
    int m_unregisterCalls = 0;
};

TEST(ListenerTest, ListAndSingleSlotRegistrationsEndTogether)
{
    std::vector<std::string> log;
    ref_ptr<SingleSlotRegistry> registry(new SingleSlotRegistry());
    ref_ptr<EventList> list = EventList::Create();
    {
        NamedListener listener("L", &log);
        ASSERT_TRUE(registry->Register(&listener));
        list->AddListener(&listener);
        // An unknown key must leave both real registrations in place.
        listener.DeleteRegistration(0xFFFFFFFFu); // no record has it: ignored
        EXPECT_TRUE(listener.IsRegistered());
    }
    EXPECT_EQ(registry->m_listener, nullptr);
    EXPECT_EQ(registry->m_unregisterCalls, 1);
    EXPECT_EQ(list->GetListenerCount(), 0);
}

// A type of its own, so that passing kTestMessage to a receipt needs a conversion to the method's
// unsigned char parameter.
enum TestMessageID : unsigned char
{
    kTestMessage = 200
};

class Recorder : public AtomicRefCounted
{
public:
    void One(int value) { m_calls.push_back({value, 0}); }
    void Two(unsigned char id, EventListener* listener)
    {
        m_calls.push_back({id, 0});
        m_listeners.push_back(listener);
    }

    std::vector<std::pair<int, int>> m_calls;
    std::vector<EventListener*> m_listeners;
};

// Runs the same steps twice: with armed receipts, whose last release makes the stored call, and
// with cleared ones, which must stay silent.
TEST(ReceiptTest, ArmedReceiptCallsOnceWhenReleasedAndClearedOneNever)
{
    for (bool clear : {false, true})
    {
        SCOPED_TRACE(clear ? "cleared" : "armed");
        ref_ptr<Recorder> recorder(new Recorder());
        // The null log is fine here, since this listener is only passed as an argument and never
        // notified.
        NamedListener listener("L", nullptr);

        ref_ptr<RegistrationReceipt> one = CreateRegistrationReceipt(recorder, &Recorder::One, 5);
        // Converted on the way in: an enumerator to unsigned char, a derived pointer to its base.
        ref_ptr<RegistrationReceipt> two = CreateRegistrationReceipt(recorder, &Recorder::Two, kTestMessage, &listener);
        EXPECT_NE(one->GetKey(), two->GetKey());
        // Each armed receipt keeps the recorder alive.
        EXPECT_EQ(recorder->GetRefCount(), 3);

        if (clear)
        {
            // Clearing cancels the call and also drops the reference to the recorder at once,
            // while the receipt itself lives on.
            one->Clear();
            two->Clear();
            EXPECT_EQ(recorder->GetRefCount(), 1);
        }
        ref_ptr<RegistrationReceipt> extra = one; // a second holder delays the call
        one = nullptr;
        EXPECT_TRUE(recorder->m_calls.empty());
        // The last holder of the first receipt goes before the second receipt does, which fixes
        // the expected order of calls: 5, then 200.
        extra = nullptr;
        two = nullptr;

        if (clear)
        {
            EXPECT_TRUE(recorder->m_calls.empty());
        }
        else
        {
            EXPECT_EQ(recorder->m_calls, (std::vector<std::pair<int, int>>{{5, 0}, {kTestMessage, 0}}));
            EXPECT_EQ(recorder->m_listeners, std::vector<EventListener*>{&listener});
        }
        // After firing, the receipts are gone and hold the recorder no longer, so both runs end
        // with the local reference alone.
        EXPECT_EQ(recorder->GetRefCount(), 1);
    }
}

class Base
{
public:
    virtual ~Base() {}
    virtual void Hit(int value) { m_log.push_back("base"); }
    std::vector<std::string> m_log;
};

// Logs the value as well, so that the test can tell the override from the base method and one call
// from the next.
class Derived : public Base
{
public:
    void Hit(int value) override { m_log.push_back("derived " + std::to_string(value)); }
};

TEST(CallbackTest, UnboundCallDoesNothingAndCopiesShareOneBoundCall)
{
    Callback<int> empty;
    EXPECT_FALSE(empty.IsBound());
    // Calling an unbound callback is allowed and has no effect.
    empty.Call(1);

    Derived target;
    // Bound through the base's member function: the call dispatches to the override.
    Callback<int> callback = CreateCallback(&target, &Base::Hit);
    Callback<int> copy = callback;
    copy.Call(3);
    // Clearing unbinds only this handle; the copy still holds the bound call and reaches the
    // target with 4 below.
    callback.Clear();
    EXPECT_FALSE(callback.IsBound());
    EXPECT_TRUE(copy.IsBound());
    copy.Call(4);
    EXPECT_EQ(target.m_log, (std::vector<std::string>{"derived 3", "derived 4"}));
}

TEST(CallbackTest, ReferenceBindingKeepsTheObjectAlivePlainBindingDoesNot)
{
    bool refDestroyed = false;
    bool plainDestroyed = false;
    Callback2<int, int> byRef;
    // Bound by plain pointer, so it points at a destroyed object once the inner block ends and
    // must not be called after that.
    Callback<int> byPointer;
    {
        ref_ptr<Tracked> refTarget(new Tracked(&refDestroyed));
        ref_ptr<Tracked> plainTarget(new Tracked(&plainDestroyed));
        byRef = CreateCallback2(refTarget, &Tracked::AddPair);
        byPointer = CreateCallback(plainTarget.get(), &Tracked::Add);
        // The second reference belongs to byRef. The binding by plain pointer adds none, so its
        // target's count stays at 1.
        EXPECT_EQ(refTarget->GetRefCount(), 2);
        EXPECT_EQ(plainTarget->GetRefCount(), 1);
    }
    EXPECT_FALSE(refDestroyed);
    EXPECT_TRUE(plainDestroyed);
    byRef.Call(2, 3);
    // Drops the last reference to the target, which destroys it on the spot.
    byRef.Clear();
    EXPECT_TRUE(refDestroyed);
}

// Holds the only reference to its target through a callback; the target clears that
// callback from inside its own call and then keeps working.
class SelfClearing : public AtomicRefCounted
{
public:
    explicit SelfClearing(Callback<int>* holder) : m_holder(holder) {}
    void Fire(int value)
    {
        // Clears the callback that holds the only lasting reference to this object, so the call in
        // progress must hold one of its own until Fire returns.
        m_holder->Clear();
        m_value = value; // the object must still be alive here
    }

private:
    Callback<int>* m_holder;
    int m_value = 0;
};

TEST(CallbackTest, CalleeMayClearTheCallbackThatIsCallingIt)
{
    // Declared before it is bound because the target needs its address. The temporary ref_ptr on
    // the next line ends with that statement, which leaves the callback as the only owner.
    Callback<int> callback;
    callback = CreateCallback(ref_ptr<SelfClearing>(new SelfClearing(&callback)), &SelfClearing::Fire);
    callback.Call(9);
    EXPECT_FALSE(callback.IsBound());
}

class HandshakeOwner
{
public:
    void Done(const ref_ptr<Tracked>& object, unsigned long long id, int result)
    {
        // Keeps just the address, so the reference count checked at the end shows only what the
        // callback itself held on to.
        m_object = object.get();
        m_id = id;
        m_result = result;
    }
    Tracked* m_object = nullptr;
    unsigned long long m_id = 0;
    int m_result = -1;
};

TEST(CallbackTest, ThreeArgumentCallbackPassesReferencesThrough)
{
    // Bound by plain pointer and living on the stack, so it is declared before the callback and
    // outlives it.
    HandshakeOwner owner;
    Callback3<const ref_ptr<Tracked>&, unsigned long long, int> done = CreateCallback3(&owner, &HandshakeOwner::Done);
    ref_ptr<Tracked> object(new Tracked());
    // The id has different digits in its upper and lower halves, so a cut to 32 bits on the way
    // would show.
    done.Call(object, 0x1122334455667788ull, 2);
    EXPECT_EQ(owner.m_object, object.get());
    EXPECT_EQ(owner.m_id, 0x1122334455667788ull);
    EXPECT_EQ(owner.m_result, 2);
    EXPECT_EQ(object->GetRefCount(), 1);
}

} // namespace
} // namespace Korvix
