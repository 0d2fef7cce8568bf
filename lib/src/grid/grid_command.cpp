// Camera commands in flight between computers. A command that makes cameras act is carried out on
// another computer only while its sender still waits for it, and its sender knows within about a second
// whether each computer took it:
// - Every camera command carries its sender's time stamp, on the clock its pings carry too: this
//   computer's monotonic clock, which a step of the wall clock (a time service setting it) does not
//   move. Its receiver knows the sender's clock from the sender's pings (its own monotonic clock at a
//   ping's arrival less the ping's stamp: the least offset of the last few, the one with the least
//   delay) and drops a command that comes later than GRID_CAPTURE_LATE_US (a capture's moment) or
//   GRID_COMMAND_LATE_US (any other) after it was sent: ZeroMQ keeps what is sent to a peer across a
//   short network blip and delivers it when the link is back, seconds late. Whatever clock a sender
//   stamps with (an older computer stamps with its wall clock), its pings and commands share it, so
//   the offset holds for its commands; the offsets are learnt anew when the peer restarts.
// - After a command the sender pings the computer: the computers handle their messages in order, so
//   the ping's answer shows that the command was taken (or dropped, which its failed reply says). One
//   not shown within GRID_COMMAND_TAKEN_US fails for that computer, naming it. A computer whose recent
//   pings took long (a loaded one: it handles the command and the ping in the same turn as its pings)
//   is given four of their round trips, GRID_COMMAND_TAKEN_MOST_US at most, so that a slow computer
//   that took the command is not said to have missed it, but only while its own connection still
//   brings its frames: on a blip nothing comes, and the command fails after its second, whatever the
//   pings before it said.
// - A command taken waits for its answer as long as its cameras may take (GRID_CAMERA_TIME_US, and a
//   bulb's time) and GRID_COMMAND_TAKEN_US more, and no longer than its link to the computer stands:
//   once the transport gives that up (nothing came back for a second), the answer is lost with it,
//   and the command fails for the computer at once (unless the computer's own connection still brings
//   its frames: then only this one ended). An answer that comes after its command failed
//   changes nothing (it is logged at Debug).
// - No latch stays engaged for nothing: a computer cancels the latches another computer engaged on it
//   when that computer is let go or restarts, and the sender of an Engage that answered false, or of a
//   Release or Cancel that missed a computer, cancels that latch there until the computer took it.
// Main thread only, as the whole grid.
#include "grid/grid.h"
#include "grid/grid_internal.h"

#include "qx/core/config.h"
#include "qx/core/log.h"
#include "qx/core/msgnames.h"
#include "qx/core/string.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace {

// A capture that comes later than this after it was sent is not taken: the photo of another moment.
constexpr int64_t GRID_CAPTURE_LATE_US = 500000;
// Any other camera command: before its sender gives up on it (GRID_COMMAND_TAKEN_US), with room for
// the way back of the ping that shows it was taken.
constexpr int64_t GRID_COMMAND_LATE_US = 750000;
// Latch cancels still owed to a computer are sent at most this often.
constexpr int64_t GRID_LATCH_CANCEL_US = 500000;
// The longest a camera takes for a command once it has it: the makers' own capture and autofocus
// time-outs (4 s), with room for the transactions around them.
constexpr int64_t GRID_CAMERA_TIME_US = 5000000;
// Failed commands whose answers are still recognised as late ones, per computer.
constexpr size_t GRID_GIVEN_UP_KEPT = 64;

int64_t monotonic_us()
{
    return grid_clock_us();
}

bool is_capture_moment(uint16_t id)
{
    switch (id) {
    case GRIDMSG_Shoot:
    case GRIDMSG_ReleaseLatch:
    case GRIDMSG_ReleaseTrigger:
    case GRIDMSG_SetShutterButton: return true;
    default: return false;
    }
}

bool moves_latches(uint16_t id)
{
    return grid_is_capture(id) && id != GRIDMSG_Shoot;
}

bool engages(uint16_t id)
{
    return id == GRIDMSG_EngageLatch || id == GRIDMSG_EngageTrigger;
}

bool releases(uint16_t id)
{
    return id == GRIDMSG_ReleaseLatch || id == GRIDMSG_ReleaseTrigger;
}

// The latch a latch request names (GRID_ALL_LATCHES for the trigger's); false without one.
bool latch_of(const msg_t* request, int32_t* latch)
{
    const uint16_t id = msg_id(request);
    if (id == GRIDMSG_EngageTrigger || id == GRIDMSG_ReleaseTrigger || id == GRIDMSG_CancelTrigger) {
        *latch = GRID_ALL_LATCHES;
        return true;
    }
    return msg_data(request) && msgdata_find_s32(msg_data(request), nullptr, CAMERAFIELD_CameraLatchIndex, latch);
}

std::string command_name(uint16_t id)
{
    const string_t* name = msg_id_name(id);
    return name && string_not_empty(name) ? string_cstr(name) : "request " + std::to_string(id);
}

std::string latch_text(int32_t latch)
{
    return latch == GRID_ALL_LATCHES ? std::string("every trigger latch") : "trigger latch " + std::to_string(latch);
}

void add_latch(std::vector<int32_t>& latches, int32_t latch)
{
    if (std::find(latches.begin(), latches.end(), latch) == latches.end())
        latches.push_back(latch);
}

// A latch the node is owed a cancel of from now on: said once, however often it is tried.
void owe_cancel(gridnode_t& node, int32_t latch, const char* why)
{
    const bool owed = std::find(node.owed_cancels.begin(), node.owed_cancels.end(), latch) != node.owed_cancels.end();
    if (!owed) {
        node.owed_cancels.push_back(latch);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "cancelling %s on %s: %s", latch_text(latch).c_str(),
                   grid_node_label(&node).c_str(), why);
    }
    add_latch(node.latch_cancels, latch);
}

// Sends what the node is still owed; a network node's cancels come back to the list when they are not
// taken in time (see grid_poll_commands).
void send_latch_cancels(grid_t& grid, gridnode_t& node)
{
    std::vector<int32_t> latches;
    latches.swap(node.latch_cancels);
    for (int32_t latch : latches) {
        if (latch == GRID_ALL_LATCHES)
            grid_build(grid, GRIDMSG_CancelTrigger, MSGTYPE_Request, grid_no_fields,
                       [&](msg_t* request) { return grid_send_request(grid, &node, request); });
        else
            grid_build(
                grid, GRIDMSG_CancelLatch, MSGTYPE_Request,
                [&](msgwriter_t& writer) { return msgwriter_add_s32(writer, CAMERAFIELD_CameraLatchIndex, latch); },
                [&](msg_t* request) { return grid_send_request(grid, &node, request); });
    }
}

// How long after a computer took it the answer to the request is due: its cameras' time (a Shoot's
// bulb time added), then about a second for the way back.
int64_t answer_time_us(const msg_t* request)
{
    int64_t bulb_ms = 0;
    if (msg_id(request) == GRIDMSG_Shoot && msg_data(request) &&
        msgdata_find_s64(msg_data(request), nullptr, GRIDFIELD_BulbTimer, &bulb_ms))
        bulb_ms = std::clamp<int64_t>(bulb_ms, 0, 24 * 3600 * 1000LL);
    else
        bulb_ms = 0;
    return GRID_CAMERA_TIME_US + bulb_ms * 1000 + GRID_COMMAND_TAKEN_US;
}

// The command failed for the node: its pending request is dropped (its answer, should it still come,
// is a late one), its task's part fails with the reason.
void fail_command(grid_t& grid, gridnode_t& node, const gridnode_t::command_t& command, const std::string& line)
{
    node.pending.erase(std::remove_if(node.pending.begin(), node.pending.end(),
                                      [&](const msg_t& sent) {
                                          return msg_seq_num(&sent) == command.seq_num &&
                                                 msg_user_id(&sent) == command.user_id;
                                      }),
                       node.pending.end());
    // A Release that failed there, whether its answer was lost or never came, may have left the latch
    // engaged: a cancel ends it, never a late release.
    if (command.latches && releases(command.msg_id))
        owe_cancel(node, command.latch, ("its " + command_name(command.msg_id) + " failed there").c_str());
    if (command.user_id == 0) {
        if (engages(command.msg_id)) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "%s", line.c_str());
            msg_t header;
            msg_init_header(&header);
            header.msg_id = command.msg_id;
            header.seq_num = command.seq_num;
            grid_own_engage_failed(grid, &header, line);
        }
        return;
    }
    if (node.given_up.size() >= GRID_GIVEN_UP_KEPT)
        node.given_up.erase(node.given_up.begin());
    node.given_up.emplace_back(command.seq_num, command.user_id);
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "%s", line.c_str());
    uint64_t index = 0;
    if (taskpool_bfind(grid.taskpool, command.user_id, &index)) {
        const gridtask_t* task = *array_get(grid.taskpool.tasks, index);
        if (task->num_pending > 0)
            grid_add_failure(grid, task->payload.header, line);
    }
    grid_complete_part(grid, command.user_id, false);
}

std::string answer_lost_line(const gridnode_t& node, const gridnode_t::command_t& command, const char* how)
{
    return command_name(command.msg_id) + " on " + grid_node_label(&node) + ": it took the command, its answer " + how;
}

}  // namespace

// The internal setting "qxgrid.timing_scale" (a whole number, 1 to 20; 1 when unset or unreadable)
// multiplies the camera commands' time limits above: how late one may come, and the least time a
// computer has to show it took one. For computers that run everything many times slower than a
// studio's (the program under a sanitizer, in its tests). The open grid reads it at each poll; any
// thread may read the figure.
namespace {
std::atomic<int64_t> g_timing_scale{1};
}

void grid_read_timing_scale(grid_t& grid)
{
    const int scale = grid.timing_scale_key.isValid() ? std::atoi(grid.timing_scale_key.value().c_str()) : 1;
    g_timing_scale.store(scale >= 1 && scale <= 20 ? scale : 1, std::memory_order_relaxed);
}

int64_t grid_timing_scale()
{
    return g_timing_scale.load(std::memory_order_relaxed);
}

// How long the computer has to show it took a camera command: a second, or four of its recent pings'
// round trips where they were slower (a loaded computer), GRID_COMMAND_TAKEN_MOST_US at most.
int64_t grid_command_taken_us(const gridnode_t& node)
{
    const int64_t least = GRID_COMMAND_TAKEN_US * grid_timing_scale();
    return std::clamp<int64_t>(int64_t(node.ping_slow_ms) * 4000, least, std::max(least, GRID_COMMAND_TAKEN_MOST_US));
}

int64_t grid_clock_us()
{
    return time_from_ticks(time_ticks(), TIMEUNIT_Microseconds);
}

bool grid_is_camera_command(uint16_t msg_id)
{
    if (grid_is_capture(msg_id))
        return true;
    switch (msg_id) {
    case GRIDMSG_Autofocus:
    case GRIDMSG_Identify:
    case GRIDMSG_LiveviewFocus:
    case GRIDMSG_LiveviewPosition:
    case GRIDMSG_EnableLiveview:
    case GRIDMSG_EnableLiveviewZoom:
    case GRIDMSG_EnableLiveviewDOF:
    case GRIDMSG_EnableVideo:
    case GRIDMSG_SetShutterButton:
    case GRIDMSG_PowerZoomPosition:
    case GRIDMSG_PowerZoomDirection:
    case GRIDMSG_PowerZoomStop: return true;
    default: return false;
    }
}

bool grid_engaged_latch(const msg_t* request, int32_t* latch)
{
    return engages(msg_id(request)) && latch_of(request, latch);
}

void grid_note_peer_clock(gridnode_t& node, int64_t stamp_us)
{
    constexpr uint32_t kept = sizeof(node.clock_offsets) / sizeof(node.clock_offsets[0]);
    node.clock_offsets[node.clock_next] = grid_clock_us() - stamp_us;
    node.clock_next = (node.clock_next + 1) % kept;
    node.clock_count = std::min(node.clock_count + 1, kept);
}

std::string grid_command_lateness(const gridnode_t& requester, const msg_t* request)
{
    int64_t stamp = 0;
    if (requester.clock_count == 0 || !msg_data(request) ||
        !msgdata_find_s64(msg_data(request), nullptr, GRIDFIELD_NetworkTimestamp, &stamp))
        return std::string();
    const int64_t offset = *std::min_element(requester.clock_offsets, requester.clock_offsets + requester.clock_count);
    const int64_t age = grid_clock_us() - stamp - offset;
    const int64_t limit =
        (is_capture_moment(msg_id(request)) ? GRID_CAPTURE_LATE_US : GRID_COMMAND_LATE_US) * grid_timing_scale();
    if (age <= limit)
        return std::string();
    return string_format_std("it came %.1f s after it was sent (%.2f s at most)", double(age) / 1e6,
                             double(limit) / 1e6);
}

void grid_command_sent(grid_t& grid, gridnode_t& node, const msg_t* request)
{
    const uint16_t id = msg_id(request);
    if (!grid_is_camera_command(id))
        return;
    gridnode_t::command_t command;
    command.seq_num = msg_seq_num(request);
    command.user_id = msg_user_id(request);
    command.msg_id = id;
    command.latches = moves_latches(id) && latch_of(request, &command.latch);
    if (!msg_data(request) || !msgdata_find_s64(msg_data(request), nullptr, GRIDFIELD_NetworkTimestamp, &command.sent_us))
        command.sent_us = grid_clock_us();
    command.taken_us = grid_command_taken_us(node);
    command.given_us = monotonic_us();
    command.due_us = command.given_us + GRID_COMMAND_TAKEN_US * grid_timing_scale();
    command.answer_us = answer_time_us(request);
    if (engages(id)) {
        // Engaged anew: what was owed to the latches before is no longer wanted there.
        node.latch_cancels.clear();
        node.owed_cancels.clear();
        for (gridnode_t::command_t& earlier : node.commands)
            if (earlier.msg_id == GRIDMSG_CancelLatch || earlier.msg_id == GRIDMSG_CancelTrigger)
                earlier.latches = false;
    }
    node.commands.push_back(command);
    node.ping_due = true;
    grid_own_engage_sent(grid, request);
}

void grid_command_missed(grid_t& grid, gridnode_t& node, const msg_t* request)
{
    (void)grid;
    const uint16_t id = msg_id(request);
    int32_t latch = 0;
    // An Engage that missed engaged nothing there; a Release or Cancel that missed leaves it engaged.
    if (moves_latches(id) && !engages(id) && latch_of(request, &latch))
        owe_cancel(node, latch, ("its " + command_name(id) + " did not reach it").c_str());
}

void grid_command_answered(gridnode_t& node, const msg_t* reply)
{
    for (auto it = node.commands.begin(); it != node.commands.end(); ++it) {
        if (it->seq_num == msg_seq_num(reply) && it->user_id == msg_user_id(reply)) {
            // A Release the computer refused or dropped (it came late there) left its cameras in the
            // latch, however long this computer waited for it: cancelled there.
            if (it->latches && releases(it->msg_id) && msg_is_nack(reply))
                owe_cancel(node, it->latch, ("its " + command_name(it->msg_id) + " answered false").c_str());
            if (it->latches && (it->msg_id == GRIDMSG_CancelLatch || it->msg_id == GRIDMSG_CancelTrigger))
                node.owed_cancels.erase(std::remove(node.owed_cancels.begin(), node.owed_cancels.end(), it->latch),
                                        node.owed_cancels.end());
            node.commands.erase(it);
            return;
        }
    }
}

void grid_commands_taken(gridnode_t& node, int64_t echoed_us)
{
    const int64_t now = monotonic_us();
    for (gridnode_t::command_t& command : node.commands) {
        if (command.taken || command.sent_us > echoed_us)
            continue;
        command.taken = true;
        // Shown taken after its connection closed: still a second for the peer to be heard again.
        if (command.closed_us != 0)
            command.open_due_us = now + command.answer_us;
        else
            command.due_us = now + command.answer_us;
        if (command.latches && (command.msg_id == GRIDMSG_CancelLatch || command.msg_id == GRIDMSG_CancelTrigger))
            node.owed_cancels.erase(std::remove(node.owed_cancels.begin(), node.owed_cancels.end(), command.latch),
                                    node.owed_cancels.end());
    }
    // A command of no task (a latch cancel of the grid's own) waits for nothing more, but for the
    // window's own Engage, whose failed answer cancels it everywhere.
    node.commands.erase(std::remove_if(node.commands.begin(), node.commands.end(),
                                       [&](const gridnode_t::command_t& c) {
                                           return c.taken && c.user_id == 0 && !engages(c.msg_id);
                                       }),
                        node.commands.end());
}

bool grid_command_late_answer(gridnode_t& node, const msg_t* reply)
{
    const auto key = std::make_pair(msg_seq_num(reply), msg_user_id(reply));
    auto found = std::find(node.given_up.begin(), node.given_up.end(), key);
    if (found == node.given_up.end())
        return false;
    node.given_up.erase(found);
    log_printf(LOGLEVEL_Debug, LOGCATEGORY_Network, "%s of %s came after its command failed there: it changes nothing",
               msg_is_nack(reply) ? "failed answer" : "answer", grid_node_label(&node).c_str());
    return true;
}

void grid_command_dropped(grid_t& grid, gridnode_t& requester, const msg_t* request)
{
    int32_t latch = 0;
    if (!releases(msg_id(request)) || !latch_of(request, &latch) || !grid.local_node)
        return;
    // The latch is never released late: it ends here as if its sender had cancelled it.
    owe_cancel(*grid.local_node, latch,
               ("its " + command_name(msg_id(request)) + " from GRID node " + string_cstr(&requester.key) +
                " came late")
                   .c_str());
    grid_note_latch_request(grid, requester, request);
}

void grid_link_dropped(grid_t& grid, gridnode_t* node)
{
    if (!node || !node->is_network)
        return;
    const int64_t now = monotonic_us();
    if (node->heard_us != 0 && now - node->heard_us < GRID_STILL_HEARD_US) {
        // The peer closed a connection that was just busy: its process ended (killed, or crashed) and
        // its own connection closes too, or the link timed out one way only and the peer's frames still
        // come. Nothing else would show the first: a dead peer owes answers it never gives. Its
        // commands have a second for the peer to be heard again (a ping goes at once), or they failed.
        const int64_t second = GRID_COMMAND_TAKEN_US * grid_timing_scale();
        for (gridnode_t::command_t& command : node->commands) {
            if (command.closed_us != 0)
                continue;
            command.closed_us = now;
            command.open_due_us = command.due_us;
            command.due_us = std::min(command.due_us, now + second);
        }
        node->ping_due = !node->commands.empty() || node->ping_due;
        return;
    }
    std::vector<gridnode_t::command_t> lost;
    for (auto it = node->commands.begin(); it != node->commands.end();) {
        if (it->taken) {
            lost.push_back(*it);
            it = node->commands.erase(it);
        } else {
            ++it;
        }
    }
    for (const gridnode_t::command_t& command : lost)
        fail_command(grid, *node, command, answer_lost_line(*node, command, "was lost (link dropped)"));
}

void grid_note_latch_request(grid_t& grid, gridnode_t& requester, const msg_t* request)
{
    const uint16_t id = msg_id(request);
    int32_t latch = 0;
    if (!moves_latches(id) || !latch_of(request, &latch))
        return;
    if (engages(id)) {
        add_latch(requester.engaged_latches, latch);
        return;
    }
    for (gridnode_t* node : grid.node_list) {
        std::vector<int32_t>& held = node->engaged_latches;
        if (latch == GRID_ALL_LATCHES)
            held.clear();
        else
            held.erase(std::remove(held.begin(), held.end(), latch), held.end());
    }
}

void grid_end_latches_of(grid_t& grid, gridnode_t& node)
{
    if (node.engaged_latches.empty() || !grid.local_node || &node == grid.local_node)
        return;
    const std::string why = "GRID node " + std::string(string_cstr(&node.key)) + " that engaged it is gone";
    for (int32_t latch : node.engaged_latches)
        owe_cancel(*grid.local_node, latch, why.c_str());
    node.engaged_latches.clear();
}

void grid_command_starts(grid_t& grid, gridtask_t& task, const msg_t* request)
{
    const uint16_t id = msg_id(request);
    int32_t latch = 0;
    if ((id != GRIDMSG_ReleaseLatch && id != GRIDMSG_ReleaseTrigger && !engages(id)) || !latch_of(request, &latch))
        return;
    if (engages(id))
        return;  // see grid_command_sent_here
    for (const auto& f : grid.failed_engages) {
        if (f.first != latch && latch != GRID_ALL_LATCHES)
            continue;
        const std::string line = latch_text(f.first) + " fires no camera: its Engage answered false (" + f.second + ")";
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s", line.c_str());
        grid_add_failure(grid, task.payload.header, line);
        task_add_part(&task);
        task_complete(&task, false);  // the handler's own part is still pending: never the last
    }
}

void grid_command_sent_here(grid_t& grid, const msg_t* request)
{
    grid_own_engage_sent(grid, request);
    int32_t latch = 0;
    if (!engages(msg_id(request)) || !latch_of(request, &latch))
        return;
    // Engaged anew here, by whoever asked: a cancel still owed from a Release dropped here before is
    // no longer wanted,
    if (grid.local_node) {
        const auto ended = [&](int32_t owed) {
            return owed == latch || latch == GRID_ALL_LATCHES || owed == GRID_ALL_LATCHES;
        };
        auto& cancels = grid.local_node->latch_cancels;
        cancels.erase(std::remove_if(cancels.begin(), cancels.end(), ended), cancels.end());
        auto& owed = grid.local_node->owed_cancels;
        owed.erase(std::remove_if(owed.begin(), owed.end(), ended), owed.end());
    }
    // and a Release may fire cameras again.
    auto& failed = grid.failed_engages;
    failed.erase(std::remove_if(failed.begin(), failed.end(),
                                [&](const auto& f) {
                                    return f.first == latch || latch == GRID_ALL_LATCHES || f.first == GRID_ALL_LATCHES;
                                }),
                 failed.end());
}

namespace {

// An Engage asked on this computer failed: the latch is cancelled everywhere, and its reason kept for
// a Release of it.
void cancel_failed_engage(grid_t& grid, uint16_t id, int32_t latch, const std::string& why)
{
    constexpr size_t kept = 100;
    if (grid.failed_engages.size() >= kept)
        grid.failed_engages.erase(grid.failed_engages.begin());
    grid.failed_engages.emplace_back(latch, why);
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s answered false: %s is cancelled on every computer",
               command_name(id).c_str(), latch_text(latch).c_str());
    for (gridnode_t* node : grid.node_list)
        if (node == grid.local_node || (node->is_network && gridnode_was_ready_lately(*node)))
            owe_cancel(*node, latch, "its Engage answered false");
}

}  // namespace

void grid_command_ended(grid_t& grid, const gridtask_t& task)
{
    const gridrequest_t& request = task.payload;
    if (task.ok || !request.engages)
        return;
    // Its reason stays for its requester; a copy names the cameras to a Release of the latch.
    std::string why = "no reason was given";
    for (const grid_t::failure_t& f : grid.failures)
        if (f.requester == request.header.src_id && f.seq_num == request.header.seq_num &&
            f.user_id == request.header.user_id)
            why = grid_compose_failure(f.lines, f.more);
    cancel_failed_engage(grid, msg_id(&request.header), request.latch, why);
}

void grid_own_engage_sent(grid_t& grid, const msg_t* request)
{
    int32_t latch = 0;
    if (grid.task || grid.handler_requestnode || !engages(msg_id(request)) || !latch_of(request, &latch))
        return;
    constexpr size_t kept = 64;
    if (grid.own_engages.size() >= kept)
        grid.own_engages.erase(grid.own_engages.begin());
    grid.own_engages.push_back(grid_t::own_engage_t{msg_id(request), msg_seq_num(request), latch});
}

void grid_own_engage_failed(grid_t& grid, const msg_t* header, const std::string& why)
{
    if (msg_user_id(header) != 0 || !engages(msg_id(header)))
        return;
    auto& own = grid.own_engages;
    const auto found = std::find_if(own.begin(), own.end(), [&](const grid_t::own_engage_t& e) {
        return e.msg_id == msg_id(header) && e.seq_num == msg_seq_num(header);
    });
    if (found == own.end())
        return;
    const int32_t latch = found->latch;
    // Cancelled once, whichever computers failed it: their own lines name them.
    own.erase(std::remove_if(own.begin(), own.end(), [&](const grid_t::own_engage_t& e) { return e.latch == latch; }),
              own.end());
    cancel_failed_engage(grid, msg_id(header), latch, why);
}

void grid_own_engage_missed(grid_t& grid, const msg_t* request, const std::string& why)
{
    int32_t latch = 0;
    if (grid.task || grid.handler_requestnode || !engages(msg_id(request)) || !latch_of(request, &latch))
        return;
    cancel_failed_engage(grid, msg_id(request), latch, why);
}

void grid_poll_commands(grid_t& grid)
{
    const int64_t now = monotonic_us();
    const std::vector<gridnode_t*> nodes = grid.node_list;
    for (gridnode_t* node : nodes) {
        if (node->ping_due) {
            node->ping_due = false;
            grid_ping_node(grid, node);
        }
        std::vector<gridnode_t::command_t> expired;
        for (auto it = node->commands.begin(); it != node->commands.end();) {
            if (it->due_us <= now) {
                expired.push_back(*it);
                it = node->commands.erase(it);
            } else {
                ++it;
            }
        }
        const int64_t second = GRID_COMMAND_TAKEN_US * grid_timing_scale();
        for (gridnode_t::command_t& command : expired) {
            // Heard from since its connection closed: alive, the command's own time again. Frames
            // already on their way when it closed do not show that.
            if (command.closed_us != 0 && node->heard_us > command.closed_us + GRID_CLOSED_HEARD_US) {
                command.closed_us = 0;
                command.due_us = command.open_due_us;
                if (command.taken && command.due_us > now) {
                    node->commands.push_back(command);
                    continue;
                }
            }
            // Past its second, a computer whose own connection still brings its frames is alive and busy
            // (a loaded one, whose pings come back slowly): it has the time its pings take, as long as its
            // frames keep coming. One that shows nothing at all is in a blip, and given up.
            if (!command.taken && command.closed_us == 0 && now - command.given_us < command.taken_us &&
                node->heard_us != 0 && now - node->heard_us < second) {
                if (!command.waited)
                    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network,
                               "%s has not shown it took %s within a second, and its frames still come: it is "
                               "given up to %.1f s (its pings come back slowly)",
                               grid_node_label(node).c_str(), command_name(command.msg_id).c_str(),
                               double(command.taken_us) / 1e6);
                command.waited = true;
                command.due_us = std::min(now + GRID_STILL_HEARD_US, command.given_us + command.taken_us);
                node->commands.push_back(command);
                continue;
            }
            if (command.closed_us != 0) {
                if (!command.taken && command.latches && !engages(command.msg_id))
                    owe_cancel(*node, command.latch, "its connection closed");
                fail_command(grid, *node, command,
                             command_name(command.msg_id) + " on " + grid_node_label(node) + ": " +
                                 (command.taken ? "it took the command, then " : "") +
                                 "its connection closed before its answer came");
                continue;
            }
            if (command.taken) {
                const std::string within =
                    string_format_std("did not come within %.1f s", double(command.answer_us) / 1e6);
                fail_command(grid, *node, command, answer_lost_line(*node, command, within.c_str()));
                continue;
            }
            if (command.latches && !engages(command.msg_id))
                owe_cancel(*node, command.latch, "it did not show it took the last one");
            const int64_t waited = command.waited ? now - command.given_us : second;
            const std::string within = waited == GRID_COMMAND_TAKEN_US
                                           ? std::string("within a second")
                                           : string_format_std("within %.1f s", double(waited) / 1e6);
            fail_command(grid, *node, command,
                         command_name(command.msg_id) + " did not reach " + grid_node_label(node) +
                             ": it did not show it took it " + within);
        }
        if (node->latch_cancels.empty() || now - node->latch_cancel_us < GRID_LATCH_CANCEL_US)
            continue;
        const bool reachable =
            node == grid.local_node ||
            (node->is_network && node->nodeId.isValid() &&
             grid_read_node(node->nodeId).status == GRIDNODESTATUS_Ready);
        if (!reachable)
            continue;
        node->latch_cancel_us = now;
        send_latch_cancels(grid, *node);
        if (node == grid.local_node)
            node->owed_cancels.clear();  // the camera server takes what it is sent
    }
}
