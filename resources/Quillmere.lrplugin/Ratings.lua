--[[
What a transfer changes in the Lightroom catalogue, and the change itself.
Only the star rating is read and written; flags, labels, keywords and
Develop settings are never touched. A photo that is not in the catalogue,
or whose original no longer has the size Quillmere saw, is skipped.
]]

local SDKAdapter = require 'SDKAdapter'
local Transfer = require 'Transfer'

local Ratings = {}

-- For every entry: the photo, its stars now and the stars the transfer
-- gives, or why it is skipped.
function Ratings.plan(document)
  local plan = { changes = {}, skipped = {}, alreadyMatching = 0, total = #document.entries }
  for _, entry in ipairs(document.entries) do
    local path = Transfer.photoPath(document, entry)
    local photo = SDKAdapter.findPhoto(path)
    if not photo then
      plan.skipped[#plan.skipped + 1] = { path = path, reason = 'not in this catalogue' }
    elseif SDKAdapter.fileSize(path) ~= entry.fileSize then
      plan.skipped[#plan.skipped + 1] = { path = path, reason = 'the original has changed or is offline' }
    else
      local current = SDKAdapter.rating(photo)
      if current == entry.rating then
        plan.alreadyMatching = plan.alreadyMatching + 1
      else
        plan.changes[#plan.changes + 1] = { path = path, photo = photo, before = current, after = entry.rating }
      end
    end
  end
  return plan
end

-- Lines for the review dialog.
function Ratings.summary(plan)
  local lines = {
    string.format('%d of %d photos get new stars.', #plan.changes, plan.total),
    string.format('%d already match, %d are skipped.', plan.alreadyMatching, #plan.skipped),
  }
  for i, change in ipairs(plan.changes) do
    if i > 12 then
      lines[#lines + 1] = string.format('… and %d more', #plan.changes - 12)
      break
    end
    lines[#lines + 1] = string.format('%s: %d → %d', string.match(change.path, '[^/]*$'), change.before, change.after)
  end
  for i, skipped in ipairs(plan.skipped) do
    if i > 5 then break end
    lines[#lines + 1] = string.format('Skipped %s: %s', string.match(skipped.path, '[^/]*$'), skipped.reason)
  end
  return table.concat(lines, '\n')
end

-- Applies the plan in one catalogue change. A photo whose stars changed
-- since the review is left alone and counted as skipped. Returns the
-- counts and the changes made, for undo.
function Ratings.apply(plan)
  local counts = { applied = 0, skipped = #plan.skipped, alreadyMatching = plan.alreadyMatching, total = plan.total }
  local made = {}
  SDKAdapter.withWriteAccess('Apply Quillmere Stars', function()
    for _, change in ipairs(plan.changes) do
      if SDKAdapter.rating(change.photo) == change.before then
        SDKAdapter.setRating(change.photo, change.after)
        counts.applied = counts.applied + 1
        made[#made + 1] = { path = change.path, before = change.before, after = change.after }
      else
        counts.skipped = counts.skipped + 1
      end
    end
  end)
  return counts, made
end

return Ratings
