--[[
What both commands share: running a command as a background task with its
failures shown to the user, and the review of a transfer that ends in
"Apply Stars" (or in undoing the last import), with the receipt written
for the channel the transfer came from.
]]

local Handoff = require 'Handoff'
local Ratings = require 'Ratings'
local SDKAdapter = require 'SDKAdapter'
local Undo = require 'Undo'

local Plugin = {}

Plugin.version = '0.3.0'

-- Runs body as the command title; a failure is shown, never lost.
function Plugin.command(title, body)
  SDKAdapter.runTask(title, function()
    math.randomseed(os.time())
    local ok, failure = pcall(body)
    if not ok then
      SDKAdapter.message(title, 'Something went wrong: ' .. tostring(failure) .. ' No ratings were changed.', 'critical')
    end
  end)
end

local function receipt(channel, catalogue, operation, counts)
  if not channel then return end
  local written, why = Handoff.writeReceipt(channel, catalogue, operation, counts, SDKAdapter.now())
  if not written then
    SDKAdapter.message('Quillmere Ratings', 'The stars were changed, but Quillmere could not be told: ' .. tostring(why)
      .. '.', 'warning')
  end
end

local function undoLast(title, catalogue, catalogueID, journal)
  local counts = Undo.run(catalogueID, journal)
  receipt(journal.channel, catalogue, 'undo', counts)
  SDKAdapter.message(title, string.format('Restored the earlier stars of %d photos; %d had been changed since and '
    .. 'were left alone.', counts.applied, counts.skipped), 'info')
end

-- Shows what the document changes and applies it when the user chooses
-- Apply Stars. channel names the handoff channel the document came from,
-- nil for a ratings file.
function Plugin.review(title, document, channel)
  local catalogue = SDKAdapter.catalogue()
  local catalogueID = Handoff.catalogueIdentity(catalogue)
  local journal = Undo.last(catalogueID)
  local plan = Ratings.plan(document)
  local answer = SDKAdapter.confirm(title, Ratings.summary(plan), #plan.changes > 0 and 'Apply Stars' or 'Record Result',
    'Cancel', journal and 'Undo Last Import' or nil)
  if answer == 'other' and journal then
    undoLast(title, catalogue, catalogueID, journal)
    return
  end
  if answer ~= 'ok' then return end
  local counts, made = Ratings.apply(plan)
  if #made > 0 then
    Undo.remember(catalogueID, channel and {
      directory = channel.directory, channelID = channel.channelID, exportID = channel.exportID,
      digest = channel.digest,
    }, made)
  end
  receipt(channel, catalogue, 'import', counts)
  SDKAdapter.message(title, string.format('Applied stars to %d photos; %d already matched and %d were skipped.',
    counts.applied, counts.alreadyMatching, counts.skipped), 'info')
end

return Plugin
