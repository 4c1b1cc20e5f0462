// The shared tree: the element base, the typed value elements, the arrays and their
// listeners, the object element and its listener, and the sync listener.

%{
#include "Public/BoolElement.h"
#include "Public/DoubleElement.h"
#include "Public/Element.h"
#include "Public/FloatArrayElement.h"
#include "Public/FloatArrayListener.h"
#include "Public/FloatElement.h"
#include "Public/IntArrayElement.h"
#include "Public/IntArrayListener.h"
#include "Public/IntElement.h"
#include "Public/LongElement.h"
#include "Public/ObjectElement.h"
#include "Public/ObjectElementListener.h"
#include "Public/StringArrayElement.h"
#include "Public/StringArrayListener.h"
#include "Public/StringElement.h"
#include "Public/SyncListener.h"
%}

%gw_enum8(Korvix::ElementType)

%gw_counted(Korvix::Element, Element)
%gw_counted(Korvix::ObjectElement, ObjectElement)
%gw_counted(Korvix::BoolElement, BoolElement)
%gw_counted(Korvix::IntElement, IntElement)
%gw_counted(Korvix::LongElement, LongElement)
%gw_counted(Korvix::FloatElement, FloatElement)
%gw_counted(Korvix::DoubleElement, DoubleElement)
%gw_counted(Korvix::StringElement, StringElement)
%gw_counted(Korvix::IntArrayElement, IntArrayElement)
%gw_counted(Korvix::FloatArrayElement, FloatArrayElement)
%gw_counted(Korvix::StringArrayElement, StringArrayElement)

%feature("director") Korvix::IntArrayListener;
%feature("director") Korvix::FloatArrayListener;
%feature("director") Korvix::StringArrayListener;
%feature("director") Korvix::ObjectElementListener;
%feature("director") Korvix::SyncListener;

%gw_registered_listener(Korvix::IntArrayListener, IntArrayListener)
%gw_registered_listener(Korvix::FloatArrayListener, FloatArrayListener)
%gw_registered_listener(Korvix::StringArrayListener, StringArrayListener)
%gw_registered_listener(Korvix::ObjectElementListener, ObjectElementListener)
%gw_registered_listener(Korvix::SyncListener, SyncListener)

namespace Korvix
{

enum class ElementType
{
    UnknownType = 0,
    BoolType = 1,
    Int32Type = 2,
    Int64Type = 3,
    FloatType = 4,
    DoubleType = 5,
    StringType = 6,
    ObjectType = 7,
    Int32ArrayType = 8,
    FloatArrayType = 9,
    StringArrayType = 10
};

class User;

class Element
{
public:
    virtual ElementType GetElementType() const = 0;
    virtual long long GetGUID() const = 0;
    virtual const ref_ptr<XString>& GetName() const = 0;
    virtual ref_ptr<Element> GetParent() const = 0;
    virtual bool IsValid() const = 0;
};

class BoolElement : public Element
{
public:
    static ref_ptr<BoolElement> Cast(const ref_ptr<Element>& element);
    virtual bool GetValue() const = 0;
    virtual void SetValue(bool newValue) = 0;
};

class IntElement : public Element
{
public:
    static ref_ptr<IntElement> Cast(const ref_ptr<Element>& element);
    virtual int GetValue() const = 0;
    virtual void SetValue(int newValue) = 0;
};

class LongElement : public Element
{
public:
    static ref_ptr<LongElement> Cast(const ref_ptr<Element>& element);
    virtual long long GetValue() const = 0;
    virtual void SetValue(long long newValue) = 0;
};

class FloatElement : public Element
{
public:
    static ref_ptr<FloatElement> Cast(const ref_ptr<Element>& element);
    virtual float GetValue() const = 0;
    virtual void SetValue(float newValue) = 0;
};

class DoubleElement : public Element
{
public:
    static ref_ptr<DoubleElement> Cast(const ref_ptr<Element>& element);
    virtual double GetValue() const = 0;
    virtual void SetValue(double newValue) = 0;
};

class StringElement : public Element
{
public:
    static ref_ptr<StringElement> Cast(const ref_ptr<Element>& element);
    virtual const ref_ptr<XString>& GetValue() const = 0;
    virtual void SetValue(const ref_ptr<XString>& newValue) = 0;
};

class IntArrayListener : public Listener
{
public:
    virtual ~IntArrayListener();
    virtual void OnValueChanged(int index, int newValue);
    virtual void OnValueInserted(int index, int value);
    virtual void OnValueRemoved(int index, int value);
};

class IntArrayElement : public Element
{
public:
    static ref_ptr<IntArrayElement> Cast(const ref_ptr<Element>& element);
    virtual int GetCount() const = 0;
    virtual int GetValue(int index) const = 0;
    virtual void SetValue(int index, int newValue) = 0;
    virtual void InsertValue(int index, int value) = 0;
    virtual void RemoveValue(int index) = 0;
    virtual void AddListener(IntArrayListener* listener) = 0;
    virtual void RemoveListener(IntArrayListener* listener) = 0;
};

class FloatArrayListener : public Listener
{
public:
    virtual ~FloatArrayListener();
    virtual void OnValueChanged(int index, float newValue);
    virtual void OnValueInserted(int index, float value);
    virtual void OnValueRemoved(int index, float value);
};

class FloatArrayElement : public Element
{
public:
    static ref_ptr<FloatArrayElement> Cast(const ref_ptr<Element>& element);
    virtual int GetCount() const = 0;
    virtual float GetValue(int index) const = 0;
    virtual void SetValue(int index, float newValue) = 0;
    virtual void InsertValue(int index, float value) = 0;
    virtual void RemoveValue(int index) = 0;
    virtual void AddListener(FloatArrayListener* listener) = 0;
    virtual void RemoveListener(FloatArrayListener* listener) = 0;
};

class StringArrayListener : public Listener
{
public:
    virtual ~StringArrayListener();
    virtual void OnValueChanged(int index, const ref_ptr<XString>& newValue);
    virtual void OnValueInserted(int index, const ref_ptr<XString>& value);
    virtual void OnValueRemoved(int index, const ref_ptr<XString>& value);
};

class StringArrayElement : public Element
{
public:
    static ref_ptr<StringArrayElement> Cast(const ref_ptr<Element>& element);
    virtual int GetCount() const = 0;
    virtual ref_ptr<XString> GetValue(int index) const = 0;
    virtual void SetValue(int index, const ref_ptr<XString>& newValue) = 0;
    virtual void InsertValue(int index, const ref_ptr<XString>& value) = 0;
    virtual void RemoveValue(int index) = 0;
    virtual void AddListener(StringArrayListener* listener) = 0;
    virtual void RemoveListener(StringArrayListener* listener) = 0;
};

class ObjectElementListener : public Listener
{
public:
    virtual ~ObjectElementListener();
    virtual void OnBoolElementChanged(long long guid, bool newValue);
    virtual void OnIntElementChanged(long long guid, int newValue);
    virtual void OnLongElementChanged(long long guid, long long newValue);
    virtual void OnFloatElementChanged(long long guid, float newValue);
    virtual void OnDoubleElementChanged(long long guid, double newValue);
    virtual void OnStringElementChanged(long long guid, const ref_ptr<XString>& newValue);
    virtual void OnElementAdded(const ref_ptr<Element>& element);
    virtual void OnElementDeleted(const ref_ptr<Element>& element);
};

class ObjectElement : public Element
{
public:
    static ref_ptr<ObjectElement> Cast(const ref_ptr<Element>& element);
    virtual ref_ptr<BoolElement> CreateBoolElement(const ref_ptr<XString>& name, bool value) = 0;
    virtual ref_ptr<IntElement> CreateIntElement(const ref_ptr<XString>& name, int value) = 0;
    virtual ref_ptr<LongElement> CreateLongElement(const ref_ptr<XString>& name, long long value) = 0;
    virtual ref_ptr<FloatElement> CreateFloatElement(const ref_ptr<XString>& name, float value) = 0;
    virtual ref_ptr<DoubleElement> CreateDoubleElement(const ref_ptr<XString>& name, double value) = 0;
    virtual ref_ptr<StringElement> CreateStringElement(const ref_ptr<XString>& name,
                                                       const ref_ptr<XString>& value) = 0;
    virtual ref_ptr<ObjectElement> CreateObjectElement(const ref_ptr<XString>& name,
                                                       const ref_ptr<XString>& objectType,
                                                       const User* owner = nullptr) = 0;
    virtual ref_ptr<IntArrayElement> CreateIntArrayElement(const ref_ptr<XString>& name) = 0;
    virtual ref_ptr<FloatArrayElement> CreateFloatArrayElement(const ref_ptr<XString>& name) = 0;
    virtual ref_ptr<StringArrayElement> CreateStringArrayElement(const ref_ptr<XString>& name) = 0;
    virtual int GetElementCount() const = 0;
    virtual ref_ptr<Element> GetElement(long long guid) const = 0;
    virtual ref_ptr<Element> GetElement(const ref_ptr<XString>& name) const = 0;
    virtual ref_ptr<Element> GetElementAt(int index) const = 0;
    virtual void RemoveElement(const ref_ptr<Element>& element) = 0;
    virtual void RemoveElement(long long guid) = 0;
    virtual void RemoveElementAt(int index) = 0;
    virtual void AddListener(ObjectElementListener* listener) = 0;
    virtual void RemoveListener(ObjectElementListener* listener) = 0;
    virtual int GetOwnerID() const = 0;
    virtual const ref_ptr<XString>& GetObjectType() const = 0;
};

class SyncListener : public Listener
{
public:
    virtual ~SyncListener();
    virtual void OnSyncChangesBegin();
    virtual void OnSyncChangesEnd();
};

} // namespace Korvix
