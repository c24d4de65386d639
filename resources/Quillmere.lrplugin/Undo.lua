--[[
The last import into each Lightroom catalogue, kept in the plug-in's
preferences so that it can be taken back: which stars each photo had before
and got, and which transfer (and channel) it came from. Undo restores only
photos that still have the stars the import gave them.
]]

local JSON = require 'JSON'
local SDKAdapter = require 'SDKAdapter'

local Undo = {}

local function key(catalogueID)
  return 'lastImport.' .. catalogueID
end

-- Remembers an import; channel is nil for a ratings file.
function Undo.remember(catalogueID, channel, made)
  local journal = { channel = channel, changes = JSON.array(made) }
  SDKAdapter.setPreference(key(catalogueID), JSON.encode(journal))
end

-- The last import that can be undone, or nil.
function Undo.last(catalogueID)
  local stored = SDKAdapter.preference(key(catalogueID))
  if type(stored) ~= 'string' then return nil end
  local journal = JSON.decode(stored)
  if type(journal) ~= 'table' or not JSON.isArray(journal.changes) or #journal.changes == 0 then return nil end
  if journal.channel == JSON.null then journal.channel = nil end
  return journal
end

function Undo.forget(catalogueID)
  SDKAdapter.setPreference(key(catalogueID), nil)
end

-- Puts the stars of the journal back in one catalogue change and forgets
-- it; returns the counts.
function Undo.run(catalogueID, journal)
  local counts = { applied = 0, skipped = 0, alreadyMatching = 0, total = #journal.changes }
  SDKAdapter.withWriteAccess('Undo Quillmere Stars', function()
    for _, change in ipairs(journal.changes) do
      local photo = SDKAdapter.findPhoto(change.path)
      local current = photo and SDKAdapter.rating(photo)
      if current == nil then
        counts.skipped = counts.skipped + 1
      elseif current == change.before then
        counts.alreadyMatching = counts.alreadyMatching + 1
      elseif current == change.after then
        SDKAdapter.setRating(photo, change.before)
        counts.applied = counts.applied + 1
      else
        -- Rated again in Lightroom since: that decision stays.
        counts.skipped = counts.skipped + 1
      end
    end
  end)
  Undo.forget(catalogueID)
  return counts
end

return Undo
