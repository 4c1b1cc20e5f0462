#include <gtest/gtest.h>

#include <set>

#include "Public/IUpdateable.h"
#include "Public/RefCounted.h"
#include "Public/Reflection.h"

namespace Korvix
{
namespace
{

// A small hierarchy with the shapes the system uses: a KvxObject branch, a second
// reflected root that is not first among the bases (so its part lies at another address),
// a deeper class, a class that declares nothing of its own, and a counted manager with
// KvxObject and IUpdateable bases behind an interface.

class Shape : public Reflection::KvxObject
{
public:
    KVX_REFLECTION_DECLARE(Shape)
    int m_sides = 4;
};

class Tickable
{
public:
    KVX_REFLECTION_DECLARE_ROOT(Tickable)
    int m_ticks = 0;
};

class Widget : public Shape, public Tickable
{
public:
    KVX_REFLECTION_DECLARE(Widget)
};

class FancyWidget : public Widget
{
public:
    KVX_REFLECTION_DECLARE(FancyWidget)
};

class PlainWidget : public Widget
{
};

class Unrelated : public Reflection::KvxObject
{
public:
    KVX_REFLECTION_DECLARE(Unrelated)
};

// Two separate KvxObject parts: a cast follows only the first registered base that
// leads to the wanted type.
class Twin : public Shape, public Unrelated
{
public:
    KVX_REFLECTION_DECLARE(Twin)
};

class Manager : public AtomicRefCounted, public Reflection::KvxObject, public IUpdateable
{
public:
    KVX_REFLECTION_DECLARE(Manager)
};

class ManagerImpl : public Manager
{
public:
    KVX_REFLECTION_DECLARE(ManagerImpl)
    void Update() override { ++m_updates; }
    int m_updates = 0;
};

KVX_REFLECTION_DEFINE(Shape, Reflection::KvxObject);
KVX_REFLECTION_DEFINE(Tickable);
KVX_REFLECTION_DEFINE(Widget, Shape, Tickable);
KVX_REFLECTION_DEFINE(FancyWidget, Widget);
KVX_REFLECTION_DEFINE(Unrelated, Reflection::KvxObject);
KVX_REFLECTION_DEFINE(Twin, Shape, Unrelated);
KVX_REFLECTION_DEFINE(Manager, Reflection::KvxObject, IUpdateable);
KVX_REFLECTION_DEFINE(ManagerImpl, Manager);

TEST(ReflectionTest, IsATestsTheExactReflectedType)
{
    Widget widget;
    Tickable* asTickable = &widget;
    EXPECT_TRUE(IsA<Widget>(asTickable));
    EXPECT_FALSE(IsA<Shape>(asTickable));
    EXPECT_FALSE(IsA<Tickable>(asTickable));
    EXPECT_FALSE(IsA<Reflection::KvxObject>(asTickable));

    // A class without a record of its own reports its nearest reflected ancestor.
    PlainWidget plain;
    Shape* plainAsShape = &plain;
    EXPECT_TRUE(IsA<Widget>(plainAsShape));
    EXPECT_EQ("Widget", plainAsShape->GetTypeInfo().GetName());

    ref_ptr<Manager> manager = new ManagerImpl();
    EXPECT_TRUE(IsA<ManagerImpl>(manager));
    EXPECT_FALSE(IsA<Manager>(manager));
}

TEST(ReflectionTest, CastFindsEachPartAtItsOwnAddress)
{
    FancyWidget fancy;
    Tickable* held = &fancy; // reached through the base that is not first
    ASSERT_NE(static_cast<void*>(held), static_cast<void*>(&fancy));

    EXPECT_EQ(&fancy, reflection_cast<FancyWidget>(held));
    EXPECT_EQ(static_cast<Widget*>(&fancy), reflection_cast<Widget>(held));
    EXPECT_EQ(static_cast<Shape*>(&fancy), reflection_cast<Shape>(held));
    EXPECT_EQ(held, reflection_cast<Tickable>(held));
    EXPECT_EQ(static_cast<Reflection::KvxObject*>(&fancy), reflection_cast<Reflection::KvxObject>(held));

    // Nothing to find: an unrelated type, or a type more derived than the object.
    Widget widget;
    Shape* asShape = &widget;
    EXPECT_EQ(nullptr, reflection_cast<Unrelated>(held));
    EXPECT_EQ(nullptr, reflection_cast<FancyWidget>(asShape));
    EXPECT_EQ(nullptr, reflection_cast<IUpdateable>(asShape));

    const Widget* constWidget = &widget;
    EXPECT_EQ(static_cast<const Tickable*>(&widget), reflection_cast<const Tickable>(constWidget));
    EXPECT_EQ(nullptr, reflection_cast<const Unrelated>(constWidget));
}

TEST(ReflectionTest, CastFollowsTheFirstMatchingBase)
{
    Twin twin;
    Unrelated* asUnrelated = &twin;
    const Reflection::KvxObject* viaShape = static_cast<Shape*>(&twin);
    ASSERT_NE(viaShape, static_cast<Reflection::KvxObject*>(asUnrelated));
    EXPECT_EQ(viaShape, reflection_cast<Reflection::KvxObject>(asUnrelated));
    EXPECT_EQ(asUnrelated, reflection_cast<Unrelated>(asUnrelated));
}

TEST(ReflectionTest, UpdateableFoundThroughManagerInterface)
{
    ManagerImpl* impl = new ManagerImpl();
    ref_ptr<Manager> manager = impl;

    IUpdateable* updateable = reflection_cast<IUpdateable>(manager);
    ASSERT_EQ(static_cast<IUpdateable*>(impl), updateable);
    EXPECT_NE(static_cast<void*>(updateable), static_cast<void*>(impl));
    updateable->Update();
    EXPECT_EQ(1, impl->m_updates);

    EXPECT_EQ(impl, reflection_cast<ManagerImpl>(manager));
    // The IUpdateable side leads back to the whole object as well.
    EXPECT_EQ(impl, reflection_cast<ManagerImpl>(updateable));
}

TEST(ReflectionTest, TypeRecords)
{
    const Reflection::TypeInfo* records[] = {
        &Reflection::KvxObject::MyTypeInfo(), &IUpdateable::MyTypeInfo(), &Shape::MyTypeInfo(),
        &Tickable::MyTypeInfo(),              &Widget::MyTypeInfo(),      &FancyWidget::MyTypeInfo(),
        &Unrelated::MyTypeInfo(),             &Twin::MyTypeInfo(),        &Manager::MyTypeInfo(),
        &ManagerImpl::MyTypeInfo(),
    };
    std::set<int> ids;
    for (const Reflection::TypeInfo* record : records)
    {
        EXPECT_TRUE(ids.insert(record->GetID()).second) << record->GetName() << " shares an ID";
        EXPECT_TRUE(record->IsDerivedFrom(record->GetID()));
    }
    EXPECT_EQ("KvxObject", Reflection::KvxObject::MyTypeInfo().GetName());
    EXPECT_EQ("IUpdateable", IUpdateable::MyTypeInfo().GetName());
    EXPECT_EQ("FancyWidget", FancyWidget::MyTypeInfo().GetName());

    const Reflection::TypeInfo& fancy = FancyWidget::MyTypeInfo();
    EXPECT_TRUE(fancy.IsDerivedFrom(Tickable::MyTypeInfo().GetID()));
    EXPECT_TRUE(fancy.IsDerivedFrom(Reflection::KvxObject::MyTypeInfo().GetID()));
    EXPECT_FALSE(fancy.IsDerivedFrom(Unrelated::MyTypeInfo().GetID()));
    EXPECT_FALSE(Widget::MyTypeInfo().IsDerivedFrom(fancy.GetID()));
    EXPECT_FALSE(Reflection::KvxObject::MyTypeInfo().IsDerivedFrom(Shape::MyTypeInfo().GetID()));

    for (int id : ids)
    {
        EXPECT_EQ(nullptr, fancy.CastToBase(static_cast<void*>(nullptr), id));
        EXPECT_EQ(nullptr, fancy.CastToBase(static_cast<const void*>(nullptr), id));
    }

    // A copy keeps the ID and the bases.
    const Reflection::TypeInfo copy = fancy;
    EXPECT_EQ(fancy.GetID(), copy.GetID());
    EXPECT_TRUE(copy.IsDerivedFrom(Tickable::MyTypeInfo().GetID()));
}

using ReflectionDeathTest = ::testing::Test;

TEST(ReflectionDeathTest, CastToOnAnObjectOfAnotherTypeAsserts)
{
    FancyWidget fancy;
    Widget* widget = &fancy;
    const Widget* constWidget = &fancy;
    const int id = Shape::MyTypeInfo().GetID();
    EXPECT_DEATH(Widget::MyTypeInfo().CastTo(widget, id), "IsA<T>\\(derived\\)");
    EXPECT_DEATH(Widget::MyTypeInfo().CastTo(constWidget, id), "IsA<T>\\(derived\\)");
}

} // namespace
} // namespace Korvix
