-- Run by MAME with -autoboot_script: sets the machine's outputs as the
-- test's plan says. The plan, in the file $SERVE_MAME_PLAN, is lines
-- "FRAME NAME VALUE", FRAME counted from the frame at which the file
-- $SERVE_MAME_GO is first seen (the test makes it once the server is
-- connected, as MAME tells a client only of changes made after it came).
local plan = {}
for line in io.lines(os.getenv("SERVE_MAME_PLAN")) do
    local frame, name, value = line:match("^(%d+)%s+(%S+)%s+(%-?%d+)$")
    if frame then
        plan[#plan + 1] = { tonumber(frame), name, tonumber(value) }
    end
end
local go = os.getenv("SERVE_MAME_GO")
local frame = 0
local start = nil
local step = 1

emu.register_frame_done(function()
    frame = frame + 1
    if not start then
        local file = io.open(go, "r")
        if not file then
            return
        end
        file:close()
        start = frame
    end
    while step <= #plan and frame - start >= plan[step][1] do
        manager.machine.output:set_value(plan[step][2], plan[step][3])
        step = step + 1
    end
end)
