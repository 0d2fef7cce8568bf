// PTP datasets: DeviceInfo, the device property descriptor, ObjectInfo and StorageInfo parsers and
// writers, the DeviceInfo queries and the property record's change and write bookkeeping.
//
// Each parser reads its fields in the dataset's order through the container readers, which check
// every item against the received bytes; the first field that fails is logged by name and ends the
// parse. The texts, dumps and the once-per-dataset log of DeviceInfo are in mtp_dataset_print.cpp.
#include "qx/mtp/mtp_dataset.h"

#include "mtp/mtp_internal.h"

#include "qx/core/context.h"
#include "qx/core/log.h"

#include <cstring>
#include <mutex>

// --- DeviceInfo log cache --------------------------------------------------------------------------

// Guarded by a lock although DeviceInfo records are made on the camera thread: a transport thread
// that identified a camera could otherwise race it on the count.
static std::mutex g_cache_lock;
// The count tells how many DeviceInfo records are alive, and entries is a usable array only while
// that count is above zero: cache_acquire() sets it up for the first record and cache_release()
// frees it with the last. Code that reaches the entries through mtpdeviceinfo_cache_lock()
// therefore needs a live record.
static mtpdeviceinfo_cache_t g_cache;

// Returns with the mutex held, so the reference is good only until the matching
// mtpdeviceinfo_cache_unlock(), which the same thread must call on every path out. std::mutex is
// not recursive: between the two calls that thread must not ask for the refcount, nor init or free
// a DeviceInfo, since each of these takes the same lock.
mtpdeviceinfo_cache_t& mtpdeviceinfo_cache_lock()
{
    g_cache_lock.lock();
    return g_cache;
}

void mtpdeviceinfo_cache_unlock()
{
    g_cache_lock.unlock();
}

// The number is a snapshot. Once the guard is gone another thread may init or free a record, so
// the result must not decide whether the entries may be touched.
int32_t mtpdeviceinfo_cache_refcount()
{
    std::lock_guard<std::mutex> guard(g_cache_lock);
    return g_cache.refcount;
}

static void cache_acquire()
{
    std::lock_guard<std::mutex> guard(g_cache_lock);
    // Tests the count before the step: only the move from 0 to 1 sets up the array. A second
    // record just raises the count to 2 and finds the entries the first one left.
    if (g_cache.refcount++ == 0) {
        array_init(g_cache.entries);
        array_set_tag(g_cache.entries, qx_tag("mtp"));
    }
}

static void cache_release()
{
    std::lock_guard<std::mutex> guard(g_cache_lock);
    qx_ASSERT(g_cache.refcount > 0);
    // The order of the two tests matters: a count already at 0 returns before the decrement, so it
    // cannot go negative. With two records the first release takes 2 to 1 and returns; the second
    // takes 1 to 0 and goes on to free the entries.
    if (g_cache.refcount <= 0 || --g_cache.refcount > 0)
        return;
    // Each entry owns the bytes it holds, and array_free() is given only the array, so the buffers
    // have to go first, while the entries can still be reached.
    for (uint64_t i = 0; i < array_size(g_cache.entries); ++i)
        buffer_free(array_at(g_cache.entries, i)->bytes);
    array_free(g_cache.entries);
}

// --- Shared field helpers --------------------------------------------------------------------------

static void init_string(string_t& s)
{
    string_init(&s);
    string_set_tag(&s, qx_tag("mtp"));
}

static void init_array(array_t<uint16_t>& a)
{
    array_init(a);
    array_set_tag(a, qx_tag("mtp"));
}

// --- DeviceInfo ------------------------------------------------------------------------------------

// The texts and code lists of a DeviceInfo, for the steps that treat them all alike.
struct deviceinfo_fields_t {
    string_t* texts[5];
    array_t<uint16_t>* lists[5];
};

// Gathers pointers into obj, not copies, so the result must not outlive the record. The order is
// not the dataset's order, which is why mtpdeviceinfo_read() keeps tables of its own. A new text
// or list must be added here as well, or init, emptying and free would all miss it.
static deviceinfo_fields_t fields_of(mtpdeviceinfo_t& obj)
{
    return {{&obj.extensions, &obj.manufacturer, &obj.model, &obj.device_version, &obj.serial_number},
            {&obj.supported_operations, &obj.supported_events, &obj.supported_properties, &obj.capture_formats,
             &obj.playback_formats}};
}

// Frees the inner lists but leaves the outer array at its old size, still holding the freed
// elements. The caller has to clear or free the outer array straight afterwards, as both present
// callers do; otherwise a second pass would reach the same lists again.
static void free_object_properties(mtpdeviceinfo_t& obj)
{
    for (uint64_t i = 0; i < array_size(obj.object_properties); ++i)
        array_free(*array_at(obj.object_properties, i));
}

// Numbers 0, texts and lists emptied with their storage kept, the object property lists freed.
static void empty_device_info(mtpdeviceinfo_t& obj)
{
    obj.standard_version = 0;
    obj.extension_id = 0;
    obj.mtp_version = 0;
    obj.functional_mode = 0;
    const deviceinfo_fields_t fields = fields_of(obj);
    for (string_t* t : fields.texts)
        string_clear(t);
    for (array_t<uint16_t>* l : fields.lists)
        array_clear(*l);
    free_object_properties(obj);
    array_clear(obj.object_properties);
    obj.serial_begin = 0;
    obj.serial_end = 0;
}

// Expects a record that holds nothing yet, because the texts, lists and buffer are initialised
// without freeing earlier storage. The emptying comes last since it clears those very containers.
// Each init takes one reference on the log cache, which one mtpdeviceinfo_free() has to give back.
void mtpdeviceinfo_init(mtpdeviceinfo_t& obj)
{
    cache_acquire();
    const deviceinfo_fields_t fields = fields_of(obj);
    for (string_t* t : fields.texts)
        init_string(*t);
    for (array_t<uint16_t>* l : fields.lists)
        init_array(*l);
    array_init(obj.object_properties);
    array_set_tag(obj.object_properties, qx_tag("mtp"));
    buffer_init(obj.raw_dataset);
    buffer_set_tag(obj.raw_dataset, qx_tag("mtp"));
    empty_device_info(obj);
}

// To be called once for each init: a second call would also drop a second reference and could free
// the log cache while other records still count on it. The inner object property lists go before
// the array that holds them.
void mtpdeviceinfo_free(mtpdeviceinfo_t& obj)
{
    const deviceinfo_fields_t fields = fields_of(obj);
    for (string_t* t : fields.texts)
        string_free(t);
    for (array_t<uint16_t>* l : fields.lists)
        array_free(*l);
    free_object_properties(obj);
    array_free(obj.object_properties);
    buffer_free(obj.raw_dataset);
    cache_release();
}

// Returns false so that a parser can log and leave in one statement; the storage and object
// parsers have helpers of the same shape.
static bool device_info_failed(const char* field)
{
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to extract PTP DeviceInfo: %s", field);
    return false;
}

// Serial numbers come padded with blanks and zeros ("  000123 "); the cleaned form is the number the
// camera's label shows, so the same body is recognised however its firmware pads it.
static void clean_serial_number(string_t& serial)
{
    // The blanks must go first, because zeros are counted from the first character. \"  000123 \"
    // becomes \"000123\", three zeros are counted, and the last 6 - 3 = 3 characters remain:
    // \"123\".
    string_trim(&serial, char_is_space);
    uint64_t zeros = 0;
    while (zeros < string_length(&serial) && string_cstr(&serial)[zeros] == '0')
        ++zeros;
    // Reached by a serial of zeros only and also by an empty one, where both numbers are 0. Either
    // way the result is \"0\", so the text is not empty after a successful parse.
    if (zeros == string_length(&serial)) {
        string_set_cstr(&serial, "0");
        return;
    }
    if (zeros != 0)
        string_set_n(&serial, string_cstr(&serial) + zeros, string_length(&serial) - zeros);
}

// Starts from an emptied record, so nothing of an earlier camera shines through. A failure leaves
// the fields read so far in place, and a list that was cut short keeps the elements that did
// arrive; only a true result makes the record complete. The object property lists are emptied here
// but not filled, as they are no part of this dataset.
bool mtpdeviceinfo_read(mtpdeviceinfo_t& obj, const mtpbuffer_t& buffer, uint64_t& pos)
{
    empty_device_info(obj);
    if (!mtpbuffer_read_u16(buffer, pos, obj.standard_version))
        return device_info_failed("standard_version");
    if (!mtpbuffer_read_u32(buffer, pos, obj.extension_id))
        return device_info_failed("extension_id");
    if (!mtpbuffer_read_u16(buffer, pos, obj.mtp_version))
        return device_info_failed("mtp_version");
    if (!mtpbuffer_read_string(buffer, pos, obj.extensions))
        return device_info_failed("extensions");
    if (!mtpbuffer_read_u16(buffer, pos, obj.functional_mode))
        return device_info_failed("functional_mode");
    // Table order is wire order: the container has no field tags, so swapping two rows would
    // quietly put one list's codes into another. The same holds for the table of texts below.
    struct {
        array_t<uint16_t>* list;
        const char* name;
    } const lists[] = {
        {&obj.supported_operations, "supported_operations"},
        {&obj.supported_events, "supported_events"},
        {&obj.supported_properties, "supported_properties"},
        {&obj.capture_formats, "capture_formats"},
        {&obj.playback_formats, "playback_formats"},
    };
    for (const auto& l : lists)
        if (!mtpbuffer_read_u16_array(buffer, pos, *l.list))
            return device_info_failed(l.name);
    struct {
        string_t* text;
        const char* name;
    } const texts[] = {
        {&obj.manufacturer, "manufacturer"},
        {&obj.model, "model"},
        {&obj.device_version, "device_version"},
    };
    for (const auto& t : texts)
        if (!mtpbuffer_read_string(buffer, pos, *t.text))
            return device_info_failed(t.name);
    // The two marks enclose the serial as it was sent, count byte included. A serial of two
    // characters and a terminator has count 3 and takes 1 + 2 * 3 = 7 bytes, so a begin of 100
    // gives an end of 107.
    obj.serial_begin = pos;
    if (!mtpbuffer_read_string(buffer, pos, obj.serial_number))
        return device_info_failed("serial_number");
    obj.serial_end = pos;

    string_trim(&obj.manufacturer, char_is_space);
    string_trim(&obj.model, char_is_space);
    string_trim(&obj.device_version, char_is_space);
    clean_serial_number(obj.serial_number);
    // Copies the payload from its start and not from the pos the caller passed in, because
    // serial_begin and serial_end are payload positions and must index this copy directly. The
    // copy keeps the texts as the camera sent them, before the trimming above.
    buffer_set(obj.raw_dataset, mtpbuffer_ptr(buffer), mtpbuffer_num_bytes(buffer));
    return true;
}

bool mtpdeviceinfo_write(const mtpdeviceinfo_t& obj, mtpbuffer_t& buffer)
{
    // The chain stops at the first write that fails, but what was written before it stays in the
    // container, so after false the caller has to discard the container. The texts go out in their
    // trimmed form; a dataset that was read and written again need not match raw_dataset byte for
    // byte.
    return mtpbuffer_write_u16(buffer, obj.standard_version) && mtpbuffer_write_u32(buffer, obj.extension_id) &&
           mtpbuffer_write_u16(buffer, obj.mtp_version) && mtpbuffer_write_string(buffer, obj.extensions) &&
           mtpbuffer_write_u16(buffer, obj.functional_mode) &&
           mtpbuffer_write_u16_array(buffer, obj.supported_operations) &&
           mtpbuffer_write_u16_array(buffer, obj.supported_events) &&
           mtpbuffer_write_u16_array(buffer, obj.supported_properties) &&
           mtpbuffer_write_u16_array(buffer, obj.capture_formats) &&
           mtpbuffer_write_u16_array(buffer, obj.playback_formats) &&
           mtpbuffer_write_string(buffer, obj.manufacturer) && mtpbuffer_write_string(buffer, obj.model) &&
           mtpbuffer_write_string(buffer, obj.device_version) && mtpbuffer_write_string(buffer, obj.serial_number);
}

// This query and the two after it go by the lists of the last parse. A list the parse did not
// reach is empty, so it answers false for any code.
bool mtpdeviceinfo_has_operation(const mtpdeviceinfo_t& obj, uint16_t code)
{
    return array_lcontains(obj.supported_operations, code);
}

bool mtpdeviceinfo_has_event(const mtpdeviceinfo_t& obj, uint16_t code)
{
    return array_lcontains(obj.supported_events, code);
}

bool mtpdeviceinfo_has_property(const mtpdeviceinfo_t& obj, uint16_t code)
{
    return array_lcontains(obj.supported_properties, code);
}

bool mtpdeviceinfo_has_object_property(const mtpdeviceinfo_t& obj, uint16_t format, uint16_t code)
{
    uint64_t index = 0;
    // The two arrays run in parallel: element i of object_properties belongs to capture format i.
    // There may be fewer property lists than formats, as right after mtpdeviceinfo_read(), which
    // leaves none, so the index found in one array must be checked against the size of the other.
    if (!array_lfind(obj.capture_formats, format, &index) || index >= array_size(obj.object_properties))
        return false;
    return array_lcontains(*array_get(obj.object_properties, index), code);
}

// --- Device property descriptor --------------------------------------------------------------------

void mtppropertyinfo_init(mtppropertyinfo_t& obj)
{
    obj.protocol = 0;
    // The owner must store the code it is going to ask for here before the first
    // mtppropertyinfo_read(), which refuses a descriptor whose own code differs.
    obj.property_code = 0;
    obj.is_valid = 0;
    // Both requests start raised, since a new record knows neither the value nor the descriptor; a
    // successful parse lowers them.
    obj.needs_value = 1;
    obj.needs_desc = 1;
    obj.code = MTPPROPERTY_Undefined;
    obj.datatype = 0;
    obj.getset = 0;
    mtpvalue_init(obj.default_value);
    mtpvalue_init(obj.current_value);
    obj.formflag = MTPPROPERTYFORM_None;
    mtpform_init(obj.dataset, MTPPROPERTYFORM_None, 0);
    buffer_init(obj.raw_desc);
    buffer_set_tag(obj.raw_desc, qx_tag("mtp"));
    mtpvalue_init(obj.wanted_value);
    stopwatch_init(obj.write_timer);
    obj.write_pending = 0;
    obj.num_reads = 0;
}

void mtppropertyinfo_free(mtppropertyinfo_t& obj)
{
    mtpvalue_free(obj.default_value);
    mtpvalue_free(obj.current_value);
    mtpform_free(obj.dataset);
    buffer_free(obj.raw_desc);
    mtpvalue_free(obj.wanted_value);
}

static bool property_failed(const mtppropertyinfo_t& obj, const char* field)
{
    // The name may point into scratch, so scratch has to live until the log call is done.
    mtpcodetext_t scratch;
    const char* name = mtppropertyinfo_name(obj, &scratch);
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to extract PTP propertyinfo: %s (%s)", field, name);
    return false;
}

// Forgets the last parse: the record reads as an undefined property until the new parse succeeds.
static void reset_descriptor(mtppropertyinfo_t& obj)
{
    // The raw bytes, the version counters and a pending write are left alone: the write is still
    // waiting for its value, and the counters have to keep rising. The values and the form may
    // already be freed from a failed parse, so their free functions are relied on to accept that.
    obj.is_valid = 0;
    obj.code = MTPPROPERTY_Undefined;
    obj.datatype = 0;
    obj.getset = 0;
    mtpvalue_free(obj.default_value);
    mtpvalue_free(obj.current_value);
    obj.formflag = MTPPROPERTYFORM_None;
    mtpform_free(obj.dataset);
}

bool mtppropertyinfo_read(mtppropertyinfo_t& obj, const mtpbuffer_t& buffer, uint64_t& pos)
{
    const uint64_t size = mtpbuffer_num_bytes(buffer);
    // Keeps size - pos below from wrapping round to a huge length. A pos equal to size passes; the
    // rest is then empty and the first field read fails.
    if (pos > size)
        return false;
    const uint8_t* rest = mtpbuffer_ptr(buffer) ? mtpbuffer_ptr(buffer) + pos : nullptr;
    const uint64_t rest_bytes = size - pos;

    // Cameras answer the same descriptor again and again: bytes that did not change are not parsed
    // again, and give the earlier result (a descriptor that failed before fails again, silently).
    if (buffer_not_empty(obj.raw_desc) && buffer_num_bytes(obj.raw_desc) == rest_bytes &&
        memcmp(buffer_ptr(obj.raw_desc), rest, rest_bytes) == 0) {
        // The short path leaves pos where it was and steps neither version counter, so a caller
        // that compares versions sees no change. Callers must not take pos as the end of the
        // descriptor after this.
        obj.needs_value = 0;
        obj.needs_desc = 0;
        if (obj.is_valid)
            ++obj.num_reads;
        return obj.is_valid != 0;
    }
    // Stored before the parse, not after it, so that a descriptor that turns out to be bad is
    // remembered too and the comparison above can recognise it next time.
    buffer_set(obj.raw_desc, rest, rest_bytes);
    reset_descriptor(obj);

    if (!mtpbuffer_read_u16(buffer, pos, obj.code))
        return property_failed(obj, "code");
    if (!mtpbuffer_read_u16(buffer, pos, obj.datatype))
        return property_failed(obj, "datatype");
    if (!mtpbuffer_read_u8(buffer, pos, obj.getset))
        return property_failed(obj, "getset");
    // Guards against an answer that belongs to another property: its value would otherwise be
    // filed under this record's code. is_valid is still 0 at this point, so the record stays
    // unusable.
    if (obj.code != obj.property_code) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "PTP propertyinfo code mismatch");
        return false;
    }
    // The value reader is given no datatype argument, so both values must carry the type before
    // they are read.
    mtpvalue_set_type(obj.default_value, obj.datatype);
    mtpvalue_set_type(obj.current_value, obj.datatype);
    if (!mtpbuffer_read_value(buffer, pos, obj.default_value))
        return property_failed(obj, "default_value");

    // A text property may end right after its default value. It is accepted with no form and with
    // a current value that was typed but not read. For any other datatype a missing current value
    // fails the parse in the branch below.
    if (obj.datatype == MTPDATATYPE_STR && pos >= size) {
        mtpform_init(obj.dataset, MTPPROPERTYFORM_None, obj.datatype);
    } else {
        if (!mtpbuffer_read_value(buffer, pos, obj.current_value))
            return property_failed(obj, "current_value");
        // The form is optional. With two-byte values, code, datatype, getset, default and current
        // take 2 + 2 + 1 + 2 + 2 = 9 bytes; a descriptor that ends there is complete and simply
        // has no form.
        if (pos >= size) {
            mtpform_init(obj.dataset, MTPPROPERTYFORM_None, obj.datatype);
        } else {
            if (!mtpbuffer_read_u8(buffer, pos, obj.formflag))
                return property_failed(obj, "formflag");
            mtpform_init(obj.dataset, obj.formflag, obj.datatype);
            if (!mtpbuffer_read_form(buffer, pos, obj.dataset))
                return property_failed(obj, "dataset");
            mtpform_expand_range(obj.dataset);
        }
    }

    ++obj.num_reads;
    obj.is_valid = 1;
    obj.needs_value = 0;
    obj.needs_desc = 0;
    // The bytes differ from the last ones somewhere, but not which part, so both counters step,
    // even if only the value or only the form is new.
    obj.desc_version.increment();
    obj.value_version.increment();
    return true;
}

// Reads a bare value, with no datatype in front of it, into current_value as the last descriptor
// typed it, so a descriptor has to be read first. The earlier value is kept aside both to restore
// it on failure and to tell whether anything changed; value_version steps only on a real change,
// while num_reads counts every successful read.
bool mtppropertyinfo_read_value(mtppropertyinfo_t& obj, const mtpbuffer_t& buffer, uint64_t& pos)
{
    qx::MtpValue previous;
    mtpvalue_copy(previous, obj.current_value);
    if (!mtpbuffer_read_value(buffer, pos, obj.current_value)) {
        // A short answer must not leave half a list as the camera's value.
        mtpvalue_copy(obj.current_value, previous);
        return false;
    }
    obj.needs_value = 0;
    ++obj.num_reads;
    // Suppose the descriptor said A, this read says B, and the camera then returns to A. Its
    // descriptor has the old bytes again; were they still in raw_desc, the short path would accept
    // them unparsed and B would stay as the current value.
    if (mtpvalue_differs(obj.current_value, previous)) {
        obj.value_version.increment();
        // The descriptor holds the current value too: the next descriptor read must parse in full.
        buffer_clear(obj.raw_desc);
    }
    return true;
}

bool mtppropertyinfo_write(const mtppropertyinfo_t& obj, mtpbuffer_t& buffer)
{
    return mtpbuffer_write_u16(buffer, obj.code) && mtpbuffer_write_u16(buffer, obj.datatype) &&
           mtpbuffer_write_u8(buffer, obj.getset) && mtpbuffer_write_value(buffer, obj.default_value) &&
           mtpbuffer_write_value(buffer, obj.current_value) && mtpbuffer_write_u8(buffer, obj.formflag) &&
           mtpbuffer_write_form(buffer, obj.dataset);
}

// Records what was sent to the camera and opens the time window in which it should show up. A
// second call before the first value arrived replaces that value and starts the window anew.
void mtppropertyinfo_set_wanted(mtppropertyinfo_t& obj, const mtpvalue_t& value)
{
    mtpvalue_copy(obj.wanted_value, value);
    stopwatch_start(obj.write_timer, MTPPROPERTY_WRITE_WINDOW_MS, TIMEUNIT_Milliseconds);
    obj.write_pending = 1;
}

uint8_t mtppropertyinfo_check_write(mtppropertyinfo_t& obj)
{
    if (!obj.write_pending)
        return MTPWRITECHECK_Done;
    // Tested before the timer, so a value that arrives just as the window closes still counts as
    // written.
    if (mtpvalue_equal(obj.wanted_value, obj.current_value)) {
        stopwatch_stop(obj.write_timer);
        obj.write_pending = 0;
        return MTPWRITECHECK_Done;
    }
    // While the window is open, each check asks for a fresh value read, because current_value
    // changes only when the camera is read again. Without that request the comparison above would
    // look at the same old value until time ran out.
    if (stopwatch_update(obj.write_timer)) {
        obj.needs_value = 1;
        return MTPWRITECHECK_Waiting;
    }
    // Failure is reported once: with the flag lowered, the next check returns Done. The caller has
    // to act on this result when it gets it.
    obj.write_pending = 0;
    return MTPWRITECHECK_Failed;
}

// Gives up a pending write without reporting it, so a later check returns Done. The versions step
// at once, before anything is read again. The last values and raw_desc stay, so a descriptor that
// comes back with the same bytes still takes the short path.
void mtppropertyinfo_invalidate(mtppropertyinfo_t& obj)
{
    stopwatch_stop(obj.write_timer);
    obj.write_pending = 0;
    obj.needs_value = 1;
    obj.needs_desc = 1;
    obj.desc_version.increment();
    obj.value_version.increment();
}

// --- ObjectInfo ------------------------------------------------------------------------------------

void mtpobjectinfo_init(mtpobjectinfo_t& obj)
{
    obj.protocol = 0;
    obj.handle = 0;
    obj.storage_id = 0;
    obj.format = MTPFORMAT_Undefined;
    obj.protection = 0;
    obj.num_bytes = 0;
    obj.thumb_format = MTPFORMAT_Undefined;
    obj.thumb_num_bytes = 0;
    obj.thumb_width = 0;
    obj.thumb_height = 0;
    obj.width = 0;
    obj.height = 0;
    obj.depth = 0;
    obj.parent_object = 0;
    obj.association_type = 0;
    obj.association_desc = 0;
    obj.seq_num = 0;
    init_string(obj.filename);
    datetime_init(obj.date_created);
    datetime_init(obj.date_modified);
    init_string(obj.persistent_id);
}

void mtpobjectinfo_free(mtpobjectinfo_t& obj)
{
    string_free(&obj.filename);
    string_free(&obj.persistent_id);
}

void mtpobjectinfo_copy(mtpobjectinfo_t& obj, const mtpobjectinfo_t& source)
{
    if (&obj == &source)
        return;
    // Every plain field at once, then the two texts, which must not share the source's blocks.
    string_t filename = obj.filename;
    string_t persistent_id = obj.persistent_id;
    // This assignment overwrites the target's two text records with the source's, which is why
    // they were set aside. Putting them back before string_copy() keeps the target's own blocks
    // from being lost and keeps the two records from freeing the same block later.
    obj = source;
    obj.filename = filename;
    obj.persistent_id = persistent_id;
    string_copy(&obj.filename, &source.filename);
    string_copy(&obj.persistent_id, &source.persistent_id);
}

static bool object_info_failed(const char* field)
{
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to extract PTP objectinfo: %s", field);
    return false;
}

// protocol and handle come from the caller, as the dataset does not hold them. Only format and
// storage_id are reset up front; after a failure the fields not reached keep what they had before,
// so the record is to be used only when the result is true. persistent_id is not touched here.
bool mtpobjectinfo_read(mtpobjectinfo_t& obj, uint8_t protocol, uint32_t handle, const mtpbuffer_t& buffer,
                        uint64_t& pos)
{
    obj.protocol = protocol;
    obj.handle = handle;
    obj.format = MTPFORMAT_Undefined;
    obj.storage_id = 0;
    if (!mtpbuffer_read_u32(buffer, pos, obj.storage_id))
        return object_info_failed("storage_id");
    if (!mtpbuffer_read_u16(buffer, pos, obj.format))
        return object_info_failed("format");
    if (!mtpbuffer_read_u16(buffer, pos, obj.protection))
        return object_info_failed("protection");
    if (!mtpbuffer_read_u32(buffer, pos, obj.num_bytes))
        return object_info_failed("num_bytes");
    if (!mtpbuffer_read_u16(buffer, pos, obj.thumb_format))
        return object_info_failed("thumb_format");
    // Seven 32-bit numbers in wire order. They start after 4 + 2 + 2 + 4 + 2 = 14 bytes and end at
    // 42; with the three association and sequence fields, 2 + 4 + 4 bytes, the file name begins at
    // byte 52 of the dataset.
    struct {
        uint32_t* field;
        const char* name;
    } const numbers[] = {
        {&obj.thumb_num_bytes, "thumb_num_bytes"}, {&obj.thumb_width, "thumb_width"},
        {&obj.thumb_height, "thumb_height"},       {&obj.width, "width"},
        {&obj.height, "height"},                   {&obj.depth, "depth"},
        {&obj.parent_object, "parent_object"},
    };
    for (const auto& n : numbers)
        if (!mtpbuffer_read_u32(buffer, pos, *n.field))
            return object_info_failed(n.name);
    if (!mtpbuffer_read_u16(buffer, pos, obj.association_type))
        return object_info_failed("association_type");
    if (!mtpbuffer_read_u32(buffer, pos, obj.association_desc))
        return object_info_failed("association_desc");
    if (!mtpbuffer_read_u32(buffer, pos, obj.seq_num))
        return object_info_failed("seq_num");
    if (!mtpbuffer_read_string(buffer, pos, obj.filename))
        return object_info_failed("filename");
    // Many cameras leave the dates empty or write them in their own way: a date that cannot be read
    // stays zero and the object is still usable.
    datetime_init(obj.date_created);
    // The result is ignored on purpose. A text that is no date has still been read, so pos stands
    // behind it and the next date is taken from the right place.
    mtpbuffer_read_datetime(buffer, pos, obj.date_created);
    datetime_init(obj.date_modified);
    mtpbuffer_read_datetime(buffer, pos, obj.date_modified);
    return true;
}

bool mtpobjectinfo_read_puoid(mtpobjectinfo_t& obj, const mtpbuffer_t& buffer, uint64_t& pos)
{
    uint8_t bytes[16];
    if (!mtpbuffer_read_u128(buffer, pos, bytes)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to extract PUOID for objectinfo");
        return false;
    }
    // The little-endian 128-bit number, most significant digit first.
    char text[33];
    // Byte 15 is printed first, so the number 1, sent as 01 and fifteen zero bytes, becomes 31
    // zeros and a 1. Each call writes two digits and a terminator that the next call overwrites;
    // the last terminator lands at index 32, hence the 33 characters.
    for (int i = 0; i < 16; ++i)
        snprintf(text + 2 * i, 3, "%02x", bytes[15 - i]);
    string_set_n(&obj.persistent_id, text, 32);
    return true;
}

// A timestamp of 0 marks an unknown date. Formatting it would send a text made of zeros that looks
// like a date, so the empty string is sent instead.
static bool write_date(mtpbuffer_t& buffer, const datetime_t& date)
{
    return date.timestamp != 0 ? mtpbuffer_write_datetime(buffer, date)
                               : mtpbuffer_write_string(buffer, *string_empty());
}

// Same field order as mtpobjectinfo_read(), followed by one text that the reader does not fetch.
// protocol, handle and persistent_id are not part of the dataset and are not sent.
bool mtpobjectinfo_write(const mtpobjectinfo_t& obj, mtpbuffer_t& buffer)
{
    return mtpbuffer_write_u32(buffer, obj.storage_id) && mtpbuffer_write_u16(buffer, obj.format) &&
           mtpbuffer_write_u16(buffer, obj.protection) && mtpbuffer_write_u32(buffer, obj.num_bytes) &&
           mtpbuffer_write_u16(buffer, obj.thumb_format) && mtpbuffer_write_u32(buffer, obj.thumb_num_bytes) &&
           mtpbuffer_write_u32(buffer, obj.thumb_width) && mtpbuffer_write_u32(buffer, obj.thumb_height) &&
           mtpbuffer_write_u32(buffer, obj.width) && mtpbuffer_write_u32(buffer, obj.height) &&
           mtpbuffer_write_u32(buffer, obj.depth) && mtpbuffer_write_u32(buffer, obj.parent_object) &&
           mtpbuffer_write_u16(buffer, obj.association_type) && mtpbuffer_write_u32(buffer, obj.association_desc) &&
           mtpbuffer_write_u32(buffer, obj.seq_num) && mtpbuffer_write_string(buffer, obj.filename) &&
           write_date(buffer, obj.date_created) && write_date(buffer, obj.date_modified) &&
           mtpbuffer_write_string(buffer, *string_empty());  // Keywords
}

bool mtpspec_is_video_format(uint8_t protocol, uint16_t format)
{
    if (format >= 0x300A && format <= 0x300D)  // AVI, MPEG, ASF, QuickTime
        return true;
    if (format >= 0xB980 && format <= 0xB984)
        return true;
    // Codes that begin with 0xB are vendor-defined in PTP, so the same number can mean different
    // things on different makes. These two count as video only when the camera speaks the Canon
    // protocol.
    return protocol == MTPPROTOCOL_Canon && (format == 0xB104 || format == 0xB105);
}

ImageFormat mtpspec_image_format(uint8_t protocol, uint16_t format)
{
    switch (format) {
    case 0x3801:
    case 0x3808:
    case 0x380F:
        return IMAGEFORMAT_JPEG;
    case 0x380B:
        return IMAGEFORMAT_PNG;
    case 0x3802:
    case 0x380D:
    case 0x380E:
        return IMAGEFORMAT_TIFF;
    default:
        break;
    }
    // The standard codes were settled above whatever the protocol; from here on the protocol
    // decides. 0xB101 is raw for both makes, 0xB103 only for Canon and 0xB301 only for Sony Alpha.
    // What matches nothing, videos included, is Unknown.
    if (protocol == MTPPROTOCOL_Canon && (format == 0xB101 || format == 0xB103 || format == 0xB108))
        return IMAGEFORMAT_Raw;
    if (protocol == MTPPROTOCOL_SonyAlpha && (format == 0xB101 || format == 0xB301))
        return IMAGEFORMAT_Raw;
    return IMAGEFORMAT_Unknown;
}

bool mtpobjectinfo_is_video(const mtpobjectinfo_t& obj)
{
    return mtpspec_is_video_format(obj.protocol, obj.format);
}

// --- StorageInfo -----------------------------------------------------------------------------------

void mtpstorageinfo_init(mtpstorageinfo_t& obj)
{
    obj.storage_type = 0;
    obj.filesystem_type = 0;
    obj.access_capability = 0;
    obj.max_capacity = 0;
    obj.free_space = 0;
    obj.free_space_images = 0;
    init_string(obj.description);
    init_string(obj.volume_label);
}

void mtpstorageinfo_free(mtpstorageinfo_t& obj)
{
    string_free(&obj.description);
    string_free(&obj.volume_label);
}

static bool storage_info_failed(const char* field)
{
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to extract PTP storageinfo: %s", field);
    return false;
}

// Nothing is reset first, so a failed read leaves new values in front of the failing field and
// earlier ones from there on. The numbers take 2 + 2 + 2 + 8 + 8 + 4 = 26 bytes; the two texts
// follow and vary in length.
bool mtpstorageinfo_read(mtpstorageinfo_t& obj, const mtpbuffer_t& buffer, uint64_t& pos)
{
    if (!mtpbuffer_read_u16(buffer, pos, obj.storage_type))
        return storage_info_failed("storage_type");
    if (!mtpbuffer_read_u16(buffer, pos, obj.filesystem_type))
        return storage_info_failed("filesystem_type");
    if (!mtpbuffer_read_u16(buffer, pos, obj.access_capability))
        return storage_info_failed("access_capability");
    if (!mtpbuffer_read_u64(buffer, pos, obj.max_capacity))
        return storage_info_failed("max_capacity");
    if (!mtpbuffer_read_u64(buffer, pos, obj.free_space))
        return storage_info_failed("free_space");
    if (!mtpbuffer_read_u32(buffer, pos, obj.free_space_images))
        return storage_info_failed("free_space_images");
    if (!mtpbuffer_read_string(buffer, pos, obj.description))
        return storage_info_failed("description");
    if (!mtpbuffer_read_string(buffer, pos, obj.volume_label))
        return storage_info_failed("volume_label");
    return true;
}

// Must keep the order of mtpstorageinfo_read(), as only position tells the fields apart. A failed
// write leaves the earlier fields in the container.
bool mtpstorageinfo_write(const mtpstorageinfo_t& obj, mtpbuffer_t& buffer)
{
    return mtpbuffer_write_u16(buffer, obj.storage_type) && mtpbuffer_write_u16(buffer, obj.filesystem_type) &&
           mtpbuffer_write_u16(buffer, obj.access_capability) && mtpbuffer_write_u64(buffer, obj.max_capacity) &&
           mtpbuffer_write_u64(buffer, obj.free_space) && mtpbuffer_write_u32(buffer, obj.free_space_images) &&
           mtpbuffer_write_string(buffer, obj.description) && mtpbuffer_write_string(buffer, obj.volume_label);
}
