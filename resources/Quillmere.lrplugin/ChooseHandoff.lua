--[[
Finds the shoot to take ratings from: every channel Quillmere published
whose transfer is whole, named by its own project and folder, and lists
photos of the open catalogue. One such shoot is taken at once; between
several the user chooses.
]]

local Handoff = require 'Handoff'
local HandoffIO = require 'HandoffIO'
local SDKAdapter = require 'SDKAdapter'
local Transfer = require 'Transfer'

local ChooseHandoff = {}

-- Every channel with a usable transfer, and how many were refused.
function ChooseHandoff.channels(applicationSupport)
  local folder = Handoff.channelsFolder(applicationSupport)
  local channels, refused = {}, 0
  for _, name in ipairs(HandoffIO.list(folder) or {}) do
    if Handoff.isChannelName(name) then
      local directory = HandoffIO.join(folder, name)
      local bytes, why = HandoffIO.readFile(HandoffIO.join(directory, Handoff.transferFileName),
        Handoff.transferByteLimit)
      if bytes then
        local document = Transfer.decode(bytes)
        -- A transfer copied into another shoot's channel answers to no one.
        if document and Handoff.channelID(document.projectID, document.rootPath) == name then
          channels[#channels + 1] = {
            directory = directory,
            channelID = name,
            exportID = document.exportID,
            digest = Handoff.sha256(bytes),
            document = document,
          }
        else
          refused = refused + 1
        end
      elseif why ~= 'missing' then
        refused = refused + 1
      end
    end
  end
  return channels, refused
end

local function photosInCatalogue(document)
  local found = 0
  for _, entry in ipairs(document.entries) do
    if SDKAdapter.findPhoto(Transfer.photoPath(document, entry)) then found = found + 1 end
  end
  return found
end

-- The channel to use, or nil and the sentence to show.
function ChooseHandoff.pick()
  local channels, refused = ChooseHandoff.channels(SDKAdapter.applicationSupport())
  local matching = {}
  for _, channel in ipairs(channels) do
    channel.found = photosInCatalogue(channel.document)
    if channel.found > 0 then matching[#matching + 1] = channel end
  end
  if #matching == 0 then
    if refused > 0 and #channels == 0 then
      return nil, Transfer.refusal
    end
    return nil, 'No ratings sent from Quillmere match photos in this catalogue. In Quillmere’s Sync screen, choose '
      .. 'Send Ratings to Lightroom, and import the originals into this catalogue first. No ratings were changed.'
  end
  if #matching == 1 then return matching[1] end
  table.sort(matching, function(a, b) return a.document.createdAt > b.document.createdAt end)
  local labels = {}
  for i, channel in ipairs(matching) do
    labels[i] = string.format('%s · %d photos in this catalogue · sent %s',
      string.match(channel.document.rootPath, '[^/]*$'), channel.found,
      SDKAdapter.formatDate(channel.document.createdAt))
  end
  local chosen = SDKAdapter.choose('Get Quillmere Ratings', 'Several Quillmere shoots match this catalogue.', labels)
  if not chosen then return nil end
  return matching[chosen]
end

return ChooseHandoff
