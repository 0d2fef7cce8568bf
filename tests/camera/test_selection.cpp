// Camera and photo selections over a scripted device table and a real catalogue: trigger order, equal
// indexes, groups, devices held by workers, and selections that name nothing valid.
#include "qx/camera/selection.h"

#include "qx/core/stringarray.h"

#include "support/dbfixture.h"
#include "support/msgfields.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using cameratest::BuiltMsg;

// The handles a transport manager would hand out, reduced to what a selection touches.
struct trdevice_t {
    std::string key;
    bool available = true;
    int32_t trigger = 99;  // stale until a selection refreshes it
    int refs = 0;
};
struct trobject_t {
    std::string key;
    trdevice_t* device;
    bool valid = true;
    int refs = 0;
};

namespace {

// Copies exactly length bytes, so the result does not depend on a terminator.
std::string str(const string_t& s) { return std::string(s.cstr, size_t(s.length)); }

// A string of the qx kind made from a std::string, so that a test can pass its address where the
// code under test takes a string_t pointer.
struct Text : qx::String {
    explicit Text(const std::string& s) { string_set_n(this, s.data(), s.size()); }
};

// A selection source over plain vectors. Devices and objects are enumerated in the order the test
// added them, which is what makes any reordering by a selection visible. Retaining and releasing
// only move counters; nothing is freed at zero, so a test can still read a handle after a list has
// let it go.
class FakeManager : public qx::SelectionSource {
public:
    // Held by pointer so that the addresses returned by addDevice stay good while the vector
    // grows.
    std::vector<std::unique_ptr<trdevice_t>> devices;
    std::vector<std::unique_ptr<trobject_t>> objects;
    // Runs parallel to devices: keys[i] is the text of devices[i], so both must be appended
    // together.
    std::vector<Text> keys;  // the key texts handed out by deviceKey

    trdevice_t* addDevice(const std::string& key, bool available = true)
    {
        // Only key and availability are given; trigger starts at its stale 99 and refs at 0.
        devices.push_back(std::make_unique<trdevice_t>(trdevice_t{key, available}));
        // deviceKey hands out pointers into this vector, and growing it would move the texts. The
        // first call makes room for 64 devices; later calls change nothing up to that number.
        keys.reserve(64);
        keys.emplace_back(key);
        return devices.back().get();
    }
    trobject_t* addObject(const std::string& key, trdevice_t* device, bool valid = true)
    {
        // The photo only points at its device; adding it takes no reference on the device.
        objects.push_back(std::make_unique<trobject_t>(trobject_t{key, device, valid}));
        return objects.back().get();
    }
    // Sums the references on devices and photos together. The counters are signed, so one release
    // too many shows as a negative total instead of wrapping.
    int totalRefs() const
    {
        int n = 0;
        for (const auto& d : devices)
            n += d->refs;
        for (const auto& o : objects)
            n += o->refs;
        return n;
    }

    // The first device with the key wins. An unknown key gives null, which is how the rows below
    // name a device that does not exist.
    trdevice_t* findDevice(const string_t* key) override
    {
        for (const auto& d : devices)
            if (d->key == str(*key))
                return d.get();
        return nullptr;
    }
    size_t numDevices() override { return devices.size(); }
    trdevice_t* deviceAt(size_t i) override { return devices[i].get(); }
    // Finds the device by address, not by key text, and returns a string the manager keeps owning.
    const string_t* deviceKey(trdevice_t* device) override
    {
        for (size_t i = 0; i < devices.size(); ++i)
            if (devices[i].get() == device)
                return &keys[i];
        return nullptr;
    }
    bool deviceIsAvailable(trdevice_t* device) override { return device->available; }
    int32_t deviceTriggerIndex(trdevice_t* device) override { return device->trigger; }
    // Writes into the shared handle, so an index set by one selection is still there for the next
    // one on the same manager.
    void setDeviceTriggerIndex(trdevice_t* device, int32_t index) override { device->trigger = index; }
    void retainDevice(trdevice_t* device) override { ++device->refs; }
    void releaseDevice(trdevice_t* device) override { --device->refs; }

    trobject_t* findObject(const string_t* key) override
    {
        for (const auto& o : objects)
            if (o->key == str(*key))
                return o.get();
        return nullptr;
    }
    size_t numObjects() override { return objects.size(); }
    trobject_t* objectAt(size_t i) override { return objects[i].get(); }
    bool objectIsValid(trobject_t* object) override { return object->valid; }
    trdevice_t* objectDevice(trobject_t* object) override { return object->device; }
    void retainObject(trobject_t* object) override { ++object->refs; }
    void releaseObject(trobject_t* object) override { --object->refs; }
};

// A request whose body holds the given text fields and key arrays.
struct Request {
    std::vector<std::pair<uint16_t, std::string>> texts;
    std::vector<std::pair<uint16_t, std::vector<std::string>>> arrays;

    // Writes the texts first, then the arrays, each in the order given. The callback returns false
    // at the first field that does not fit, and the test checks the message's ok flag for that.
    std::unique_ptr<BuiltMsg> build() const
    {
        return std::make_unique<BuiltMsg>(GRIDMSG_SetOptions, [this](msgwriter_t& w) {
            for (const auto& [field, text] : texts) {
                const Text t(text);
                if (!msgwriter_add_str(w, field, &t))
                    return false;
            }
            for (const auto& [field, values] : arrays) {
                stringarray_t a;
                stringarray_init(a);
                for (const std::string& v : values)
                    stringarray_append(a, Text(v));
                // The result is kept until the array is freed, so a failed add does not leak it.
                const bool ok = msgwriter_add_astr(w, field, a);
                stringarray_free(a);
                if (!ok)
                    return false;
            }
            return true;
        });
    }
};

class Selection : public DbFixture {
protected:
    void SetUp() override
    {
        // The base fixture goes first: the rows below are written to the database it provides.
        DbFixture::SetUp();
        // The catalogue: trigger index and group per camera key; "K-none" has no row.
        const struct {
            const char* key;
            int32_t trigger;
            const char* group;
        } cameras[] = {{"K2", 2, "left"}, {"K0", 0, "Left"}, {"A5", 5, "left"}, {"B5", 5, "top"}};
        qx::SchemaContext schema;
        qx::DbTransaction tr = schema.beginTransaction();
        for (const auto& c : cameras) {
            const Text key(c.key);
            qx::CameraMetadataRecord record;
            record.camera_id = schema.insertOrIgnoreCamera(tr, CameraModelId(1), &key, &key);
            record.name = c.key;
            record.group_name = c.group;
            record.trigger_index = c.trigger;
            // A failed assertion leaves SetUp before the commit, and the test body is then not
            // run.
            ASSERT_TRUE(schema.upsertCameraMetadata(tr, record).isValid());
        }
        ASSERT_TRUE(tr.commit());
    }

    // Keeps the list's own order, so comparing the result checks the order as well as the members.
    std::vector<std::string> cameraKeys(const qx::CameraList& list)
    {
        std::vector<std::string> out;
        for (trdevice_t* d : list.devices())
            out.push_back(d->key);
        return out;
    }

    // Belongs to the fixture, so each test starts without devices and the lists in a test body are
    // destroyed before it.
    FakeManager manager;
};

TEST_F(Selection, CamerasComeInTriggerOrder)
{
    // Added out of trigger order, all with the stale index 99: the expected order can only come
    // from indexes read anew.
    for (const char* key : {"K2", "K-none", "K0", "A5", "B5"})
        manager.addDevice(key);
    struct Row {
        Request request;
        bool ok;
        std::vector<std::string> keys;
    };
    // An unknown key fails a Single selection but is passed over in a Multiple one: K9, K2, K0
    // succeeds and lists K0 (index 0) before K2 (index 2), whatever the order in the request. A
    // group without members succeeds with an empty list, whereas a missing group field fails.
    const Row rows[] = {
        // -1 (no catalogue row), 0, 2, then the two 5s in reverse order of adding.
        {{{{CAMERAFIELD_CameraSelection, "All"}}}, true, {"K-none", "K0", "K2", "B5", "A5"}},
        {{{{CAMERAFIELD_CameraSelection, "None"}}}, true, {}},
        {{{{CAMERAFIELD_CameraSelection, "Single"}, {CAMERAFIELD_CameraKey, "K0"}}}, true, {"K0"}},
        {{{{CAMERAFIELD_CameraSelection, "Single"}, {CAMERAFIELD_CameraKey, "K9"}}}, false, {}},
        {{{{CAMERAFIELD_CameraSelection, "Single"}}}, false, {}},
        {{{{CAMERAFIELD_CameraSelection, "Multiple"}}, {{CAMERAFIELD_CameraKeys, {"K9", "K2", "K0"}}}},
         true,
         {"K0", "K2"}},
        {{{{CAMERAFIELD_CameraSelection, "Multiple"}}}, false, {}},
        // Group names match exactly: "Left" is another group than "left".
        {{{{CAMERAFIELD_CameraSelection, "Group"}, {CAMERAFIELD_CameraGroup, "left"}}}, true, {"K2", "A5"}},
        {{{{CAMERAFIELD_CameraSelection, "Group"}, {CAMERAFIELD_CameraGroup, "LEFT"}}}, true, {}},
        {{{{CAMERAFIELD_CameraSelection, "Group"}}}, false, {}},
        {{{{CAMERAFIELD_CameraSelection, "Everything"}}}, false, {}},
        {{{{CAMERAFIELD_CameraKey, "K0"}}}, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request.texts.empty() ? "" : row.request.texts[0].second);
        const auto msg = row.request.build();
        ASSERT_TRUE(msg->ok);
        {
            // Scoped so that the list's destructor has run before the references are counted again
            // below.
            qx::CameraList list(manager);
            EXPECT_EQ(list.build(msg->msg, false), row.ok);
            EXPECT_EQ(cameraKeys(list), row.keys);
            // One reference per listed device: five for All, none after a refused selection.
            EXPECT_EQ(manager.totalRefs(), int(row.keys.size()));
        }
        EXPECT_EQ(manager.totalRefs(), 0);
    }
    qx::CameraList list(manager);
    // No message at all is refused like a message without a selection.
    EXPECT_FALSE(list.build(nullptr, false));
}

TEST_F(Selection, DevicesHeldByWorkers)
{
    manager.addDevice("K2");
    trdevice_t* held = manager.addDevice("K0", false);
    // Neither the stale 99 nor the 0 in K0's catalogue row, so the checks below can tell which
    // index was used.
    held->trigger = 7;

    const auto single = Request{{{CAMERAFIELD_CameraSelection, "Single"}, {CAMERAFIELD_CameraKey, "K0"}}}.build();
    {
        qx::CameraList list(manager);
        EXPECT_TRUE(list.build(single->msg, true));  // skipped, not failed
        EXPECT_TRUE(list.devices().empty());
    }
    // Listed when availability does not matter, with the index it had: its record is the worker's.
    const auto all = Request{{{CAMERAFIELD_CameraSelection, "All"}}}.build();
    qx::CameraList list(manager);
    EXPECT_TRUE(list.build(all->msg, false));
    // K2 is refreshed to 2 and K0 keeps 7, so K2 comes first. Had K0 been refreshed to its
    // catalogue index 0, the order would be reversed.
    EXPECT_EQ(cameraKeys(list), (std::vector<std::string>{"K2", "K0"}));
    EXPECT_EQ(held->trigger, 7);
}

TEST_F(Selection, Photos)
{
    trdevice_t* free_device = manager.addDevice("K2");
    trdevice_t* held = manager.addDevice("K0", false);
    manager.addObject("p1", free_device);
    // The photo itself is valid; what makes it unavailable is its device.
    manager.addObject("p2", held);
    manager.addObject("p3", free_device, false);  // orphaned
    manager.addObject("p4", free_device);

    struct Row {
        Request request;
        bool onlyAvailable;
        bool ok;
        std::vector<std::string> keys;
    };
    // Unlike a camera, a single photo on a held device fails the build when only available ones
    // are wanted. Multiple passes over the unknown p9 and keeps the order of the request, p4
    // before p1, with no sorting by trigger.
    const Row rows[] = {
        {{{{CAMERAFIELD_PhotoSelection, "Single"}, {CAMERAFIELD_PhotoKey, "p2"}}}, true, false, {}},
        {{{{CAMERAFIELD_PhotoSelection, "Single"}, {CAMERAFIELD_PhotoKey, "p2"}}}, false, true, {"p2"}},
        {{{{CAMERAFIELD_PhotoSelection, "Single"}, {CAMERAFIELD_PhotoKey, "p9"}}}, false, false, {}},
        {{{{CAMERAFIELD_PhotoSelection, "Multiple"}}, {{CAMERAFIELD_PhotoKeys, {"p4", "p9", "p1"}}}},
         true,
         true,
         {"p4", "p1"}},
        // A failed add fails the build; the photos added stay listed.
        {{{{CAMERAFIELD_PhotoSelection, "All"}}}, true, false, {"p1", "p4"}},
        {{{{CAMERAFIELD_PhotoSelection, "None"}}}, true, true, {}},
        {{{{CAMERAFIELD_PhotoSelection, "Group"}}}, true, false, {}},
        {{{{CAMERAFIELD_PhotoKey, "p1"}}}, true, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request.texts[0].second);
        const auto msg = row.request.build();
        {
            qx::PhotoList list(manager);
            EXPECT_EQ(list.build(msg->msg, row.onlyAvailable), row.ok);
            std::vector<std::string> keys;
            for (trobject_t* o : list.objects())
                keys.push_back(o->key);
            // Checked even when the build fails, since a failed build may leave photos listed.
            EXPECT_EQ(keys, row.keys);
        }
        // Covers the devices too, so a reference taken on a photo's device and not given back
        // would also show here.
        EXPECT_EQ(manager.totalRefs(), 0);
    }
}

}  // namespace
