/*
 * Checks the owning handles for GLib pointers: when a reference is taken, passed on or given up,
 * and what each handle is left holding. Tracked creates an object and watches it through a weak
 * pointer, so the tests can read its reference count and see its end. Each test hands the created
 * reference to one handle and follows the count from there. A Tracked is declared before the
 * handles that own its object, so the handles go first at the end of a scope.
 */
#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "common/glib_ptr.h"

namespace kelmi {
namespace {

using ObjectPtr = GObjectPtr<GObject>;

// Copied only where the type has references to count.
static_assert(std::is_copy_constructible_v<ObjectPtr> && std::is_copy_assignable_v<ObjectPtr>);
// A GError or a list handle has no count of its own, so two copies would free the same pointer
// twice.
static_assert(!std::is_copy_constructible_v<GErrorPtr> && !std::is_copy_assignable_v<GErrorPtr>);
static_assert(!std::is_copy_constructible_v<GObjectListPtr>);
static_assert(std::is_nothrow_move_constructible_v<GErrorPtr> &&
              std::is_nothrow_move_assignable_v<GErrorPtr>);

// A plain GObject whose references can be counted and whose end can be seen.
class Tracked {
public:
    Tracked() : object_(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr))) {
        // GLib sets alive_ to null when the object is disposed of, which is how its end becomes
        // visible.
        g_object_add_weak_pointer(object_, reinterpret_cast<gpointer*>(&alive_));
        alive_ = object_;
    }
    ~Tracked() {
        // If the object outlives this watcher, GLib would otherwise later write null into a member
        // that is gone.
        if (alive_) g_object_remove_weak_pointer(object_, reinterpret_cast<gpointer*>(&alive_));
    }
    // GLib holds the address of alive_, which a copy would not share.
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

    // The reference g_object_new gave; whoever takes it owns it.
    GObject* created() const { return object_; }
    bool alive() const { return alive_ != nullptr; }
    // Reads the count only while the object exists; afterwards it gives 0 instead of touching
    // freed memory.
    unsigned refs() const { return alive_ ? g_atomic_int_get(&alive_->ref_count) : 0; }

private:
    // Keeps the address even after the object has ended, so alive_ has to be checked before it is
    // followed.
    GObject* object_;
    GObject* alive_ = nullptr;
};

TEST(HandlePtr, AdoptTakesTheReferenceAndRefAddsOne) {
    Tracked t;
    {
        auto owner = ObjectPtr::adopt(t.created());
        EXPECT_EQ(t.refs(), 1u);
        {
            auto second = ObjectPtr::ref(owner.get());
            EXPECT_EQ(second.get(), owner.get());
            EXPECT_EQ(t.refs(), 2u);
        }
        EXPECT_EQ(t.refs(), 1u);
    }
    EXPECT_FALSE(t.alive());

    EXPECT_FALSE(ObjectPtr::ref(nullptr));
    EXPECT_FALSE(ObjectPtr::adopt(nullptr));
}

TEST(HandlePtr, CopyHoldsItsOwnReferenceAndMoveHandsItOn) {
    Tracked t;
    auto owner = ObjectPtr::adopt(t.created());
    {
        const ObjectPtr copy = owner;
        // One reference for owner and one for copy; the moves below only change which handle holds
        // the first, so the count stays 2.
        EXPECT_EQ(t.refs(), 2u);
        ObjectPtr moved = std::move(owner);
        EXPECT_FALSE(owner);
        EXPECT_EQ(moved.get(), copy.get());
        EXPECT_EQ(t.refs(), 2u);
        owner = std::move(moved);
        EXPECT_EQ(t.refs(), 2u);
    }
    EXPECT_EQ(t.refs(), 1u);

    // Giving up the old reference before securing the new one would end the object here, as owner
    // holds the only one.
    auto& same = owner;
    owner = same;  // assigning itself keeps its one reference
    EXPECT_EQ(t.refs(), 1u);
    owner = std::move(same);
    EXPECT_EQ(t.refs(), 1u);
    EXPECT_TRUE(t.alive());
}

TEST(HandlePtr, AssignmentGivesUpWhatWasHeld) {
    Tracked first;
    Tracked second;
    auto owner = ObjectPtr::adopt(first.created());
    owner = ObjectPtr::adopt(second.created());
    EXPECT_FALSE(first.alive());
    EXPECT_EQ(second.refs(), 1u);

    const auto other = ObjectPtr::ref(owner.get());
    // Both handles already hold the same object: one reference is added and one dropped, so the
    // count stays 2.
    owner = other;
    EXPECT_EQ(second.refs(), 2u);
}

TEST(HandlePtr, ResetGivesUpNowAndReleaseHandsTheReferenceOver) {
    Tracked t;
    auto owner = ObjectPtr::adopt(t.created());
    auto extra = ObjectPtr::ref(owner.get());
    extra.reset();
    EXPECT_FALSE(extra);
    EXPECT_EQ(t.refs(), 1u);
    extra.reset();  // nothing held: nothing happens
    EXPECT_EQ(t.refs(), 1u);

    GObject* raw = owner.release();
    EXPECT_FALSE(owner);
    EXPECT_EQ(t.refs(), 1u);
    EXPECT_TRUE(t.alive());
    // The released reference is still counted, so it is adopted; ref would raise the count to 2
    // and the reset below would not end the object.
    owner = ObjectPtr::adopt(raw);
    owner.reset();
    EXPECT_FALSE(t.alive());
}

TEST(HandlePtr, WithOneOwnerIsMovedAndFreedOnce) {
    Tracked a;
    Tracked b;
    // The list takes over both created references, so freeing it through its handle must also
    // unreference its elements.
    GList* list = g_list_append(g_list_append(nullptr, a.created()), b.created());
    auto owner = GObjectListPtr::adopt(list);
    GObjectListPtr moved = std::move(owner);
    EXPECT_FALSE(owner);
    EXPECT_EQ(moved.get(), list);
    EXPECT_TRUE(a.alive());
    moved = GObjectListPtr();
    EXPECT_FALSE(a.alive());
    EXPECT_FALSE(b.alive());

    Tracked c;
    auto kept = GObjectListPtr::adopt(g_list_append(nullptr, c.created()));
    GList* raw = kept.release();
    EXPECT_TRUE(c.alive());
    // Takes the list back so that it is freed at the end of the test.
    kept = GObjectListPtr::adopt(raw);
}

TEST(HandlePtr, OutReleasesWhatWasHeldAndOwnsWhatTheCallWrites) {
    Tracked t;
    auto owner = GObjectListPtr::adopt(g_list_append(nullptr, t.created()));
    // The held list is freed by out() itself, before any call writes to the slot.
    GList** slot = owner.out();
    EXPECT_FALSE(t.alive());
    EXPECT_EQ(*slot, nullptr);

    const auto read = [](GError** error) {
        g_autofree char* contents = nullptr;
        return g_file_get_contents("/nonexistent/kelmi-handle-test", &contents, nullptr, error);
    };
    GErrorPtr error;
    EXPECT_FALSE(read(error.out()));
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT));
    // A second call through the same owner: the first error is freed, not leaked (ASan), and the
    // call finds the slot empty, as GLib requires.
    EXPECT_FALSE(read(error.out()));
    EXPECT_TRUE(error);
}

}  // namespace
}  // namespace kelmi
