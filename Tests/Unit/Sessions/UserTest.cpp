// ctest: labels=unit
// Users and their JSON form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cpprest/json.h>

#include "Private/Sessions/UserImpl.h"

namespace Korvix
{
namespace
{

// as_object refers into the parsed value, a temporary here, so the object is returned by value, as
// a copy that outlives it.
web::json::object ParseObject(const std::string& text)
{
    return web::json::value::parse(utility::conversions::to_string_t(text)).as_object();
}

TEST(UserTest, DefaultUserIsInvalid)
{
    UserImpl user;
    EXPECT_EQ("Invalid User", user.GetName()->GetString());
    EXPECT_EQ(User::kInvalidUserID, user.GetID());
    // The literal is checked beside the constant, so giving kInvalidUserID another value fails
    // here.
    EXPECT_EQ(-1, user.GetID());
    EXPECT_FALSE(user.GetMuteState());
    EXPECT_FALSE(user.IsValid());
}

// Only -1 counts as a missing id: 0 and even -2 make a valid user as long as the name has text.
TEST(UserTest, ValidNeedsAnIdAndANonEmptyName)
{
    struct Case
    {
        std::string name;
        int id;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"anna", 0, true}, {"anna", 12, true}, {"anna", -2, true}, {"anna", -1, false}, {"", 12, false}, {"", -1, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.valid, UserImpl(c.name, c.id, false).IsValid()) << "'" << c.name << "' " << c.id;
    }
}

TEST(UserTest, SettersAreSeenByEveryHolderAndKeepTheNameObject)
{
    ref_ptr<UserImpl> user(new UserImpl("a", 1, false));
    ref_ptr<User> other(user.get());
    ref_ptr<XString> name(new XString("renamed"));
    user->SetName(name);
    user->SetID(5);
    user->SetMuteState(true);
    // Compares addresses, not text: the setter must keep the very XString it was given.
    EXPECT_EQ(name.get(), other->GetName().get());
    EXPECT_EQ(5, other->GetID());
    EXPECT_TRUE(other->GetMuteState());
}

TEST(UserJsonTest, WritesThreeMembersAndReadsThemBack)
{
    // An invalid user must survive the trip too. The third one has a name outside ASCII, five
    // bytes of UTF-8 for three letters, and the largest int as its id.
    const std::vector<ref_ptr<UserImpl>> users = {new UserImpl("anna", 17, true), new UserImpl("", -1, false),
                                                  new UserImpl("\xc3\xa9t\xc3\xa9", 2147483647, false)};
    for (const ref_ptr<UserImpl>& user : users)
    {
        const web::json::value json = user->AsJSON();
        ASSERT_TRUE(json.is_object());
        EXPECT_EQ(3u, json.as_object().size());
        EXPECT_EQ(user->GetName()->GetString(), utility::conversions::to_utf8string(json.at(kMemberName).as_string()));
        EXPECT_EQ(user->GetID(), json.at(kMemberId).as_integer());
        EXPECT_EQ(user->GetMuteState(), json.at(kMuteId).as_bool());

        // Through text, as it travels.
        ref_ptr<UserImpl> back = UserImpl::FromJSON(ParseObject(utility::conversions::to_utf8string(json.serialize())));
        EXPECT_EQ(user->GetName()->GetString(), back->GetName()->GetString());
        EXPECT_EQ(user->GetID(), back->GetID());
        EXPECT_EQ(user->GetMuteState(), back->GetMuteState());
    }
}

// The number is cut toward zero, then reduced to 32 bits read as signed. 4294967298.5 becomes
// 4294967298, which is 2^32 + 2, so 2 is left; 2^64 - 1 has all low bits set and gives -1; 1e300
// is a multiple of 2^32 and gives 0.
TEST(UserJsonTest, IdKeepsTheLowThirtyTwoBitsOfTheNumber)
{
    struct Case
    {
        const char* id;
        int expected;
    };
    const std::vector<Case> cases = {
        {"-1", -1},         {"4294967295", -1},   {"7.9", 7},        {"-7.9", -7},
        {"4294967296", 0},  {"4294967298.5", 2},  {"1e300", 0},      {"18446744073709551615", -1},
    };
    for (const Case& c : cases)
    {
        // The extra member shows that unknown names are ignored when reading.
        const std::string text = std::string("{\"name\":\"x\",\"id\":") + c.id + ",\"muteState\":false,\"extra\":1}";
        EXPECT_EQ(c.expected, UserImpl::FromJSON(ParseObject(text))->GetID()) << c.id;
    }
}

TEST(UserJsonTest, MissingOrMistypedMembersThrow)
{
    // The first three texts each lack one member; the last three have all of them, one with the
    // wrong JSON type. Each is a well-formed object, so the exception comes from FromJSON and not
    // from parsing.
    const std::vector<std::string> texts = {
        R"({"id":1,"muteState":false})",
        R"({"name":"x","muteState":false})",
        R"({"name":"x","id":1})",
        R"({"name":"x","id":"1","muteState":false})",
        R"({"name":"x","id":1,"muteState":0})",
        R"({"name":3,"id":1,"muteState":false})",
    };
    for (const std::string& text : texts)
    {
        EXPECT_THROW(UserImpl::FromJSON(ParseObject(text)), web::json::json_exception) << text;
    }
}

} // namespace
} // namespace Korvix
